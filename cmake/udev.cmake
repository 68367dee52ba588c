# libudev: the serial port listing enumerates tty devices and their USB parents through it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBUDEV REQUIRED IMPORTED_TARGET libudev)
list(APPEND DVR_CORE_EXTRA_LIBS PkgConfig::LIBUDEV)
