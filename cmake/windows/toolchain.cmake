# The Windows program: MinGW-w64 plus the libraries cross-built from Debian's sources
# (scripts/windows-deps, run here when its cache folder is missing). Tests run under Wine.
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

if(NOT OSTREL_WINDOWS_DEPS)
  # Inside try_compile the cache variable is not there; the environment carries it across.
  if(DEFINED ENV{OSTREL_WINDOWS_DEPS})
    set(OSTREL_WINDOWS_DEPS "$ENV{OSTREL_WINDOWS_DEPS}")
  else()
    execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/../../scripts/windows-deps
                    OUTPUT_VARIABLE OSTREL_WINDOWS_DEPS OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE deps_result)
    if(NOT deps_result EQUAL 0)
      message(FATAL_ERROR "scripts/windows-deps failed (${deps_result})")
    endif()
  endif()
  set(OSTREL_WINDOWS_DEPS "${OSTREL_WINDOWS_DEPS}" CACHE PATH "Cross-built Windows libraries")
  set(ENV{OSTREL_WINDOWS_DEPS} "${OSTREL_WINDOWS_DEPS}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH "${OSTREL_WINDOWS_DEPS}")
# pkg-config sees only the cross-built libraries, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${OSTREL_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
