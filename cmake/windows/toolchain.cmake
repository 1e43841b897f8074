# The Windows program: MinGW-w64 plus the libraries cross-built from Debian's sources by
# scripts/windows-deps and scripts/windows-deps-modbus, which are asked at every configure (quick
# once their cache folders are there; a new library version or toolchain gives a new folder). Each
# script keeps its own folder, so a change to one never rebuilds the other's libraries. Tests run
# under Wine.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# ostrel_windows_deps(<variable> <script>): the script's folder in <variable>. The environment
# carries it into try_compile's nested configures.
macro(ostrel_windows_deps variable script)
  if(NOT DEFINED ENV{${variable}})
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/${script}
                    OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE deps_result)
    if(NOT deps_result EQUAL 0)
      message(FATAL_ERROR "scripts/${script} failed (${deps_result})")
    endif()
    set(ENV{${variable}} "${deps}")
  endif()
  set(${variable} "$ENV{${variable}}")
  list(APPEND CMAKE_FIND_ROOT_PATH "${${variable}}")

  # Another libraries' folder than at the last configure (new versions or toolchain): forget what
  # was found in the old one, or the build would keep linking it.
  if(DEFINED CACHE{${variable}_USED} AND NOT "$CACHE{${variable}_USED}" STREQUAL "${${variable}}")
    get_cmake_property(cached CACHE_VARIABLES)
    foreach(var IN LISTS cached)
      string(FIND "$CACHE{${var}}" "$CACHE{${variable}_USED}" at)
      if(at EQUAL 0)
        unset(${var} CACHE)
      endif()
    endforeach()
  endif()
  set(${variable}_USED "${${variable}}" CACHE INTERNAL "")
endmacro()

# protobuf, curl, zlib, prometheus-cpp, googletest
ostrel_windows_deps(OSTREL_WINDOWS_DEPS windows-deps)
# libmodbus (cmake/modbus.cmake)
ostrel_windows_deps(OSTREL_WINDOWS_MODBUS windows-deps-modbus)

# pkg-config sees only the cross-built libraries, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR}
    "${OSTREL_WINDOWS_DEPS}/lib/pkgconfig:${OSTREL_WINDOWS_MODBUS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
