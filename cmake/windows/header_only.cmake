# The header-only libraries of the Windows build, straight from Debian's headers: a folder of links
# to exactly these trees (so no other Linux header can reach a Windows compile line), and package
# files that make find_package() give header-only targets.
set(dir ${CMAKE_BINARY_DIR}/windows-headers)
set(OSTREL_WINDOWS_HEADERS ${dir}/include)
file(MAKE_DIRECTORY ${OSTREL_WINDOWS_HEADERS})
foreach(tree boost CLI rapidjson toml++ fmt)
  if(NOT EXISTS /usr/include/${tree})
    message(FATAL_ERROR "/usr/include/${tree} missing: run scripts/bootstrap")
  endif()
  file(CREATE_LINK /usr/include/${tree} ${OSTREL_WINDOWS_HEADERS}/${tree} SYMBOLIC)
endforeach()

# ostrel_header_package(<package> <target> <version> [definitions...])
function(ostrel_header_package package target version)
  string(TOLOWER ${package} lower)
  set(file ${dir}/lib/cmake/${package}/${lower}-config)
  file(WRITE ${file}.cmake "\
if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${OSTREL_WINDOWS_HEADERS}\"
    INTERFACE_COMPILE_DEFINITIONS \"${ARGN}\")
endif()
")
  file(WRITE ${file}-version.cmake "\
set(PACKAGE_VERSION ${version})
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION VERSION_EQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
")
endfunction()

# The versions of the Debian packages the headers come from ("9.1.0+ds1-2" gives 9.1.0).
function(debian_version out package)
  execute_process(COMMAND dpkg-query -W "-f=\${Version}" ${package} OUTPUT_VARIABLE v
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "^[0-9.]+[0-9]" v "${v}")
  set(${out} ${v} PARENT_SCOPE)
endfunction()
debian_version(fmt_version libfmt-dev)
debian_version(cli11_version libcli11-dev)
debian_version(toml_version libtomlplusplus-dev)
debian_version(boost_version libboost-dev)
ostrel_header_package(fmt fmt::fmt ${fmt_version} FMT_HEADER_ONLY=1)
ostrel_header_package(CLI11 CLI11::CLI11 ${cli11_version})
ostrel_header_package(tomlplusplus tomlplusplus::tomlplusplus ${toml_version} TOML_HEADER_ONLY=1)
# Asio takes the API level from the whole build's definitions (CMakeLists.txt); the socket
# libraries come with Boost.
ostrel_header_package(Boost Boost::boost ${boost_version} BOOST_ALL_NO_LIB)
file(APPEND ${dir}/lib/cmake/Boost/boost-config.cmake
     "set_property(TARGET Boost::boost APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)\n")

list(APPEND CMAKE_FIND_ROOT_PATH ${dir})
