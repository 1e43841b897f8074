# Modbus::modbus: libmodbus for the pins' Modbus driver, on both systems: Debian's libmodbus-dev
# through pkg-config on Linux, the static library scripts/windows-deps-modbus cross-builds on
# Windows. Both <modbus/modbus.h> and <modbus.h> reach its header, as pkg-config gives them.
if(TARGET Modbus::modbus)
  return()
endif()

if(WIN32 AND CMAKE_CROSSCOMPILING)
  # Straight from the folder the toolchain asked for: no cached search result can outlive a new one.
  set(modbus_prefix "${OSTREL_WINDOWS_MODBUS}")
  if(NOT EXISTS "${modbus_prefix}/lib/libmodbus.a" OR
     NOT EXISTS "${modbus_prefix}/include/modbus/modbus.h")
    message(FATAL_ERROR "libmodbus not found in '${modbus_prefix}' (scripts/windows-deps-modbus)")
  endif()
  add_library(Modbus::modbus STATIC IMPORTED GLOBAL)
  # Static: with GCC its header declares no dllimport, so no define is needed. Winsock for Modbus
  # TCP; the serial calls are kernel32's, which every program links.
  set_target_properties(Modbus::modbus PROPERTIES
    IMPORTED_LOCATION "${modbus_prefix}/lib/libmodbus.a"
    INTERFACE_INCLUDE_DIRECTORIES "${modbus_prefix}/include;${modbus_prefix}/include/modbus"
    INTERFACE_LINK_LIBRARIES ws2_32)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET GLOBAL libmodbus>=3.1)
  add_library(Modbus::modbus ALIAS PkgConfig::LIBMODBUS)
endif()
