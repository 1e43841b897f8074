# The Windows program: MinGW-w64 plus the libraries cross-built from Debian's sources by
# scripts/windows-deps, which is asked at every configure (quick once its cache folder is there; a
# new library version or toolchain gives a new folder). Tests run under Wine.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# The environment carries the folder into try_compile's nested configures.
if(NOT DEFINED ENV{OSTREL_WINDOWS_DEPS})
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows-deps
                  OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE deps_result)
  if(NOT deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps failed (${deps_result})")
  endif()
  set(ENV{OSTREL_WINDOWS_DEPS} "${deps}")
endif()
set(OSTREL_WINDOWS_DEPS "$ENV{OSTREL_WINDOWS_DEPS}")
list(APPEND CMAKE_FIND_ROOT_PATH "${OSTREL_WINDOWS_DEPS}")

# pkg-config sees only the cross-built libraries, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${OSTREL_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Another libraries' folder than at the last configure (new versions or toolchain): forget what was
# found in the old one, or the build would keep linking it.
if(DEFINED CACHE{OSTREL_WINDOWS_DEPS_USED} AND NOT OSTREL_WINDOWS_DEPS_USED STREQUAL OSTREL_WINDOWS_DEPS)
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(var IN LISTS cached)
    if("$CACHE{${var}}" MATCHES "^${OSTREL_WINDOWS_DEPS_USED}")
      unset(${var} CACHE)
    endif()
  endforeach()
endif()
set(OSTREL_WINDOWS_DEPS_USED "${OSTREL_WINDOWS_DEPS}" CACHE INTERNAL "")
