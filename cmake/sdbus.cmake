# libsystemd: the Bluetooth LE central talks to BlueZ over D-Bus through sd-bus.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
list(APPEND DVR_CORE_EXTRA_LIBS PkgConfig::LIBSYSTEMD)
