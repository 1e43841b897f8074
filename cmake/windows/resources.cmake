# The Windows program's resources and debug information. Included in file scope by the folder of
# the program (enable_language must be there, not in a function).
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(OSTREL_WINRES_PY ${CMAKE_CURRENT_LIST_DIR}/winres.py)

# ostrel_windows_resources(<target> <winres.json>)
# Compiles the icon, manifest and version block that winres.json describes into <target>; the
# .rc and manifest are remade when the JSON, a file it names or the generator changes. The JSON's
# path stays on the target (property OSTREL_WINRES_JSON) for the test that reads them back.
function(ostrel_windows_resources target json)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_winres)
  add_custom_command(
    OUTPUT ${out}.rc ${out}.manifest
    COMMAND ${Python3_EXECUTABLE} ${OSTREL_WINRES_PY} ${json} ${out}.rc ${out}.manifest
            --depfile ${out}.d
    DEPENDS ${OSTREL_WINRES_PY} ${json}
    DEPFILE ${out}.d
    COMMENT "Generating the Windows resources of ${target}"
    VERBATIM)
  # windres sees the manifest only through the .rc, so it is named here too.
  set_source_files_properties(${out}.rc PROPERTIES OBJECT_DEPENDS ${out}.manifest)
  target_sources(${target} PRIVATE ${out}.rc)
  set_target_properties(${target} PROPERTIES OSTREL_WINRES_JSON ${json})
endfunction()

# ostrel_split_debug(<target>)
# After linking, <target>'s debug information moves to <file>.debug beside it, and the program
# keeps a .gnu_debuglink naming that file (gdb and objdump find it there). The stripped file is the
# one the tests run and the one that ships.
function(ostrel_split_debug target)
  set(exe $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${exe} ${exe}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-unneeded --add-gnu-debuglink=${exe}.debug ${exe}
    COMMENT "Splitting the debug information of ${target} into ${target}.exe.debug"
    VERBATIM)
  set_property(TARGET ${target} APPEND PROPERTY ADDITIONAL_CLEAN_FILES ${exe}.debug)
endfunction()
