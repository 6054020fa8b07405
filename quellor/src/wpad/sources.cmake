# wpad: WPAD discovery by DNS, with candidates cut at the registrable domain by libpsl's
# built-in public suffix list.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QUELLOR_PSL REQUIRED IMPORTED_TARGET GLOBAL libpsl)
list(APPEND QUELLOR_SOURCES src/wpad/wpad_discovery.cpp)
list(APPEND QUELLOR_TEST_SOURCES tests/wpad_test.cpp)
list(APPEND QUELLOR_LINK PkgConfig::QUELLOR_PSL)
