# records_generate(<target> <schema files relative to the repository root>...)
#
# Runs protoc once per schema with the repository root as the proto path, so every descriptor
# is named by its path in the repository ("Quorix/model/image.proto") and every generated header
# is included as "Quorix/model/image.pb.h" from the top of the build tree. Imports are tracked
# through protoc's depfile, so editing an imported schema regenerates its importers.
function(records_generate target)
  foreach(proto IN LISTS ARGN)
    string(REGEX REPLACE "\\.proto$" "" stem "${proto}")
    set(cc "${CMAKE_BINARY_DIR}/${stem}.pb.cc")
    set(h "${CMAKE_BINARY_DIR}/${stem}.pb.h")
    set(depfile "${CMAKE_BINARY_DIR}/${stem}.pb.d")
    add_custom_command(
      OUTPUT "${cc}" "${h}"
      COMMAND protobuf::protoc
        "--proto_path=${CMAKE_SOURCE_DIR}"
        "--proto_path=${Protobuf_INCLUDE_DIR}"
        "--cpp_out=${CMAKE_BINARY_DIR}"
        "--dependency_out=${depfile}"
        "${CMAKE_SOURCE_DIR}/${proto}"
      DEPENDS "${CMAKE_SOURCE_DIR}/${proto}" protobuf::protoc
      DEPFILE "${depfile}"
      COMMENT "protoc ${proto}"
      VERBATIM)
    target_sources(${target} PRIVATE "${cc}" "${h}")
  endforeach()
  target_include_directories(${target} PUBLIC "${CMAKE_BINARY_DIR}")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
endfunction()
