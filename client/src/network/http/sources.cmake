# network/http: the HTTP/1.1 client of the service, sign-in and update requests, and the
# construction of the program's clients.
list(APPEND CLIENT_SOURCES
  src/network/http/build_http_client.cpp
  src/network/http/cached_client_list.cpp
  src/network/http/capped_body.cpp
  src/network/http/http_client.cpp
)

if(NOT VELTARO_FUZZ)
  # The client against the service double and the real proxy programs, each started by its test
  # and stopped by its process id.
  veltaro_test(client_http_tests
    tests/network_cached_clients_test.cpp
    tests/network_http_client_test.cpp
    tests/network_http_peers_test.cpp
  )
  target_link_libraries(client_http_tests PRIVATE client quellor_test_support
    veltaro_test_support platform_process_test_support)
  target_include_directories(client_http_tests PRIVATE tests)
endif()
