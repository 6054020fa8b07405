# updater: the stable channel's check, the download, the minisign check of update packages (on
# libsodium) and the install through platform_installer.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELTARO_SODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)

list(APPEND CLIENT_SOURCES
  src/updater/check_stable_channel.cpp
  src/updater/configure_updater_client.cpp
  src/updater/minisign.cpp
  src/updater/package_download.cpp
  src/updater/release_record.cpp
  src/updater/semantic_version.cpp
  src/updater/update_commands.cpp
)
list(APPEND CLIENT_LINK PkgConfig::VELTARO_SODIUM platform_installer)

# Packages and key pairs are made at test time with the minisign tool and make_update_package.
if(NOT VELTARO_FUZZ)
  veltaro_test(client_updater_tests tests/updater_minisign_test.cpp)
  target_link_libraries(client_updater_tests PRIVATE client update_package_test_support)

  # update_check and update_install against the service double, each case with a proxy
  # selection of its own (ctest -R updater.).
  add_executable(updater_tests tests/updater_channel_test.cpp)
  veltaro_warnings(updater_tests)
  target_link_libraries(updater_tests PRIVATE client update_package_test_support
    quellor_test_support veltaro_test_support platform_process_test_support GTest::gtest
    GTest::gtest_main)
  target_include_directories(updater_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  gtest_discover_tests(updater_tests TEST_PREFIX "updater." DISCOVERY_TIMEOUT 60)

  # The process-wide selection through tinyproxy, and dravik_invoke checking and installing, in
  # a private settings environment (the program sets https_proxy itself once tinyproxy has its
  # port).
  add_executable(updater_road_tests tests/updater_road_test.cpp tests/child_process.cpp)
  veltaro_warnings(updater_road_tests)
  target_link_libraries(updater_road_tests PRIVATE client update_package_test_support
    veltaro_test_support GTest::gtest GTest::gtest_main)
  target_include_directories(updater_road_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  veltaro_build_paths(updater_road_tests kDravikInvokePath $<TARGET_FILE:dravik_invoke>)
  add_dependencies(updater_road_tests dravik_invoke)
  veltaro_private_settings_test(updater_road COMMAND updater_road_tests TIMEOUT 180)
endif()

# The fuzz target compiles the signature reader itself, so that it carries the fuzzer's coverage.
veltaro_fuzz_target(minisign_signature tests/minisign_signature_fuzz.cpp src/updater/minisign.cpp)
if(TARGET fuzz_minisign_signature)
  target_include_directories(fuzz_minisign_signature PRIVATE src)
  target_link_libraries(fuzz_minisign_signature PRIVATE common PkgConfig::VELTARO_SODIUM)
  veltaro_warnings(fuzz_minisign_signature)
endif()
