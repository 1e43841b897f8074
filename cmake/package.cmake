# Files the Debian package carries besides the program, made from the built program and the
# edition's settings into <build>/package/ by the target package_files:
#   version           the build's version as a Debian version: scripts/package writes it into
#                     debian/changelog, where the package's version comes from
#   unit-name         the systemd unit's file name (<productName>.service)
#   <name>.service    the unit, from unit_gen (the generator of "service install")
#   Ostrel.8          the manual page (man/manpage.py): commands from the program's help, keys
#                     from the README's key table, folders from configs/; also made by the
#                     default build when the tests are on, for man/manpage_test.py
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

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# The version is given: the page must carry the package's version whatever the program prints.
add_custom_command(
  OUTPUT ${pkg_dir}/Ostrel.8
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/man/manpage.py --program $<TARGET_FILE:Ostrel>
          --readme ${CMAKE_SOURCE_DIR}/README.md --configs ${CMAKE_SOURCE_DIR}/configs
          --edition ${OSTREL_EDITION} --version ${pkg_version} --output ${pkg_dir}/Ostrel.8
  DEPENDS Ostrel ${CMAKE_SOURCE_DIR}/man/manpage.py ${CMAKE_SOURCE_DIR}/README.md
          ${CMAKE_SOURCE_DIR}/configs/default/conf/app.toml
          ${CMAKE_SOURCE_DIR}/configs/belmora/conf/app.toml
          ${CMAKE_SOURCE_DIR}/configs/kelvara/conf/app.toml
  COMMENT "Generating the manual page")
if(OSTREL_TESTS)
  add_custom_target(manpage ALL DEPENDS ${pkg_dir}/Ostrel.8)
else()
  add_custom_target(manpage DEPENDS ${pkg_dir}/Ostrel.8)
endif()

# The packaged unit is the one the program installs itself, watchdog and hardening included.
if(NOT TARGET unit_gen)
  message(FATAL_ERROR "the package's unit needs unit_gen (cmd/unit_gen)")
endif()
set(unit_command $<TARGET_FILE:unit_gen> --executable /usr/bin/Ostrel --user ostrel)
set(unit_depends unit_gen)

add_custom_command(
  OUTPUT ${pkg_dir}/${unit_name} ${pkg_dir}/Ostrel
  COMMAND ${CMAKE_COMMAND} -DOUT=${pkg_dir}/${unit_name} -P ${CMAKE_SOURCE_DIR}/cmake/package-run.cmake
          -- ${unit_command}
  COMMAND ${CMAKE_COMMAND} -DOUT=${pkg_dir}/Ostrel -P ${CMAKE_SOURCE_DIR}/cmake/package-run.cmake
          -- $<TARGET_FILE:Ostrel> completion bash
  DEPENDS Ostrel ${unit_depends} ${CMAKE_SOURCE_DIR}/cmake/package-run.cmake
  COMMENT "Generating the package's unit and completion")
add_custom_target(package_files DEPENDS ${pkg_dir}/${unit_name} ${pkg_dir}/Ostrel)
add_dependencies(package_files manpage)
