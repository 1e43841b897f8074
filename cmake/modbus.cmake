# Modbus::modbus: libmodbus for the pins' Modbus driver.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBMODBUS REQUIRED IMPORTED_TARGET GLOBAL libmodbus)
add_library(Modbus::modbus ALIAS PkgConfig::LIBMODBUS)
