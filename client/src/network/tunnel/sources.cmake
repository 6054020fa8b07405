# network/tunnel: the TCP streams of the client's connections: direct, through an HTTP CONNECT
# proxy (over TCP or TLS) or through a SOCKS5 proxy, all behind the one ByteStream type.
list(APPEND CLIENT_SOURCES
  src/network/tunnel/byte_stream.cpp
  src/network/tunnel/connect_direct.cpp
  src/network/tunnel/connect_via_proxy.cpp
  src/network/tunnel/dropped.cpp
  src/network/tunnel/proxy_exchange.cpp
  src/network/tunnel/tls_stream.cpp
)
list(APPEND CLIENT_LINK common_tls)

if(NOT VELTARO_FUZZ)
  # Connections against real loopback peers: listeners, the scripted proxy double and the TLS
  # test PKI.
  veltaro_test(client_tunnel_tests
    tests/network_tunnel_direct_test.cpp
    tests/network_tunnel_proxy_test.cpp
  )
  target_link_libraries(client_tunnel_tests PRIVATE client quellor_test_support
    veltaro_test_support platform_process_test_support)
  target_include_directories(client_tunnel_tests PRIVATE tests)

  # The same connections through the real proxy programs (tinyproxy, a TLS relay, microsocks,
  # danted), each started by its test and stopped by its process id.
  veltaro_test(client_proxy_peer_tests
    tests/network_proxy_peers_test.cpp
  )
  target_link_libraries(client_proxy_peer_tests PRIVATE client quellor_test_support
    veltaro_test_support platform_process_test_support)
  target_include_directories(client_proxy_peer_tests PRIVATE tests)
endif()
