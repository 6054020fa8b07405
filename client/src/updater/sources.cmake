# updater: the minisign check of update packages, on libsodium.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELTARO_SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)

list(APPEND CLIENT_SOURCES
  src/updater/minisign.cpp
)
list(APPEND CLIENT_LINK PkgConfig::VELTARO_SODIUM)

# Packages and key pairs are made at test time with the minisign tool and make_update_package.
if(NOT VELTARO_FUZZ)
  veltaro_test(client_updater_tests tests/updater_minisign_test.cpp)
  target_link_libraries(client_updater_tests PRIVATE client update_package_test_support)
endif()

# The fuzz target compiles the signature reader itself, so that it carries the fuzzer's coverage.
veltaro_fuzz_target(minisign_signature tests/minisign_signature_fuzz.cpp src/updater/minisign.cpp)
if(TARGET fuzz_minisign_signature)
  target_include_directories(fuzz_minisign_signature PRIVATE src)
  target_link_libraries(fuzz_minisign_signature PRIVATE common PkgConfig::VELTARO_SODIUM)
  veltaro_warnings(fuzz_minisign_signature)
endif()
