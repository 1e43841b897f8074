# Files the Debian package carries besides the program, made from the built program and the
# edition's settings into <build>/package/ by the target package_files:
#   version           the build's version as a Debian version: scripts/package writes it into
#                     debian/changelog, where the package's version comes from
#   unit-name         the systemd unit's file name (<productName>.service)
#   <name>.service    the unit, from unit_gen (the generator of "service install")
#   Ostrel.8          the manual page, from the program's own --help (help2man)
#   Ostrel            the bash completion (Ostrel completion bash)
#   paths             the folders the maintainer scripts create (config, log, data)
if(WIN32 OR CMAKE_CROSSCOMPILING OR NOT TARGET Ostrel)
  return()
endif()

set(pkg_dir ${CMAKE_BINARY_DIR}/package)

# The program's version when the build tells it, else the project's. Debian versions allow no
# '-' in a native package and sort '~' and '+' as needed: a git describe suffix
# (0.1.0-5-gabc1234) becomes 0.1.0+git5.gabc1234, which sorts after 0.1.0.
if(DEFINED OSTREL_VERSION AND NOT OSTREL_VERSION STREQUAL "")
  set(pkg_version "${OSTREL_VERSION}")
else()
  set(pkg_version "${PROJECT_VERSION}")
endif()
string(REGEX REPLACE "^v" "" pkg_version "${pkg_version}")
string(REGEX REPLACE "-([0-9]+)-(g[0-9a-f]+)" "+git\\1.\\2" pkg_version "${pkg_version}")
string(REGEX REPLACE "[^A-Za-z0-9.+~]" "." pkg_version "${pkg_version}")
file(WRITE ${pkg_dir}/version "${pkg_version}\n")

# One key of one table of a settings file; the edition's value wins over the defaults'.
function(ostrel_setting out table key)
  set(value "")
  foreach(file default/conf/app.toml ${OSTREL_EDITION}/conf/app.toml)
    file(STRINGS ${CMAKE_SOURCE_DIR}/configs/${file} lines)
    set(current "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*\\[([^]]+)\\]")
        string(STRIP "${CMAKE_MATCH_1}" current)
      elseif(current STREQUAL table AND line MATCHES "^[ \t]*${key}[ \t]*=[ \t]*[\"']([^\"']*)[\"']")
        set(value "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  if(value STREQUAL "")
    message(FATAL_ERROR "configs: no ${table}.${key} for edition ${OSTREL_EDITION}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/configs/default/conf/app.toml
             ${CMAKE_SOURCE_DIR}/configs/${OSTREL_EDITION}/conf/app.toml)

ostrel_setting(product_name vendor productName)
ostrel_setting(path_config path.linux config)
ostrel_setting(path_log path.linux log)
ostrel_setting(path_data path.linux data)
set(unit_name "${product_name}.service")
file(WRITE ${pkg_dir}/unit-name "${unit_name}\n")
file(WRITE ${pkg_dir}/paths "${path_config}\n${path_log}\n${path_data}\n")

find_program(HELP2MAN_PROGRAM help2man)
if(NOT HELP2MAN_PROGRAM)
  message(STATUS "help2man not found: no package_files target (scripts/bootstrap installs it)")
  return()
endif()

# The packaged unit is the one the program installs itself, watchdog and hardening included.
if(NOT TARGET unit_gen)
  message(FATAL_ERROR "the package's unit needs unit_gen (cmd/unit_gen)")
endif()
set(unit_command $<TARGET_FILE:unit_gen> --executable /usr/bin/Ostrel --user ostrel)
set(unit_depends unit_gen)

add_custom_command(
  OUTPUT ${pkg_dir}/${unit_name} ${pkg_dir}/Ostrel.8 ${pkg_dir}/Ostrel
  COMMAND ${CMAKE_COMMAND} -DOUT=${pkg_dir}/${unit_name} -P ${CMAKE_SOURCE_DIR}/cmake/package-run.cmake
          -- ${unit_command}
  COMMAND ${CMAKE_COMMAND} -DOUT=${pkg_dir}/Ostrel -P ${CMAKE_SOURCE_DIR}/cmake/package-run.cmake
          -- $<TARGET_FILE:Ostrel> completion bash
  # The version is given: help2man would otherwise ask the program, and the text must be the
  # package's version whatever the program prints.
  COMMAND ${HELP2MAN_PROGRAM} --no-info --no-discard-stderr --section=8
          --name=${product_name}\ access-control\ terminal\ controller
          --version-string=${pkg_version} --output=${pkg_dir}/Ostrel.8 $<TARGET_FILE:Ostrel>
  DEPENDS Ostrel ${unit_depends} ${CMAKE_SOURCE_DIR}/cmake/package-run.cmake
  COMMENT "Generating the package's unit, manual page and completion")
add_custom_target(package_files DEPENDS ${pkg_dir}/${unit_name} ${pkg_dir}/Ostrel.8
                                        ${pkg_dir}/Ostrel)
