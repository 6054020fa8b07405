# network: the transport's route for every HTTP and websocket connection (policy: the proxy
# selection with its system-proxy gate), and the HTTP client's ordered host lookup (dns).
list(APPEND CLIENT_SOURCES
  src/network/dns/lookup_host_ordered.cpp
  src/network/policy/choose_proxy.cpp
  src/network/policy/proxy_selection.cpp
  src/network/policy/selection_resolver.cpp
  src/network/policy/system_proxy_check.cpp
  src/network/policy/target_url.cpp
)
list(APPEND CLIENT_LINK quellor)

if(NOT VELTARO_FUZZ)
  # Unit tests on instances built from fakes and on real resolvers with injected services; none
  # of them reaches the process-wide selection.
  veltaro_test(client_network_tests
    tests/network_check_test.cpp
    tests/network_dns_test.cpp
    tests/network_policy_test.cpp
    tests/network_resolver_test.cpp
    tests/network_selection_test.cpp
  )
  target_link_libraries(client_network_tests PRIVATE client quellor_test_support)
  target_include_directories(client_network_tests PRIVATE tests)

  # The process-wide selection over the real resolver, in a private settings environment with
  # one proxy variable.
  add_executable(client_network_global_tests tests/network_global_selection_test.cpp)
  veltaro_warnings(client_network_global_tests)
  target_link_libraries(client_network_global_tests PRIVATE client quellor_test_support
    platform_proxy_settings_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(client_network_global_tests PRIVATE tests)
  veltaro_private_settings_test(client_network_global_tests
    COMMAND client_network_global_tests
    PROXY_VARIABLES "https_proxy=http://127.0.0.1:9")
endif()
