# network/websocket: the client websockets of the realtime clients, from the route to the open
# socket, over Beast.
list(APPEND CLIENT_SOURCES
  src/network/websocket/websocket.cpp
  src/network/websocket/websocket_connect.cpp
  src/network/websocket/websocket_error.cpp
)

if(NOT VELTARO_FUZZ)
  # Against the service double's websocket listeners and the real proxy programs, each started by
  # its test and stopped by its process id.
  veltaro_test(client_websocket_tests
    tests/network_websocket_routes_test.cpp
    tests/network_websocket_test.cpp
  )
  target_link_libraries(client_websocket_tests PRIVATE client quellor_test_support
    veltaro_test_support platform_process_test_support)
  target_include_directories(client_websocket_tests PRIVATE tests)
endif()
