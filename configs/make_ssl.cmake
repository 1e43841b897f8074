# Makes throw-away key material for the embedded tree: nothing in the program reads it, it only has
# to be of the right kind. KIND=key: an EC private key in PEM. KIND=pfx: a PKCS#12 bundle of a new
# self-signed certificate, its key and the chain in CHAIN.
get_filename_component(dir ${OUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
set(tmp ${OUT}.work)
file(MAKE_DIRECTORY ${tmp})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE ${tmp})
    message(FATAL_ERROR "openssl failed: ${err}")
  endif()
endfunction()

if(KIND STREQUAL "key")
  run(${OPENSSL} ecparam -name prime256v1 -genkey -noout -out ${tmp}/key.pem)
  file(RENAME ${tmp}/key.pem ${OUT})
elseif(KIND STREQUAL "pfx")
  run(${OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
      -keyout ${tmp}/key.pem -out ${tmp}/cert.pem -days 3650 -subj "/CN=localhost/O=Belmora")
  run(${OPENSSL} pkcs12 -export -inkey ${tmp}/key.pem -in ${tmp}/cert.pem -certfile ${CHAIN}
      -name localhost -passout pass: -out ${tmp}/bundle.pfx)
  file(RENAME ${tmp}/bundle.pfx ${OUT})
else()
  message(FATAL_ERROR "unknown KIND ${KIND}")
endif()
file(REMOVE_RECURSE ${tmp})
