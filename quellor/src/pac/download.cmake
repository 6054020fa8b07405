# pac (download): fetching PAC scripts over http, https or from a file. Its TLS set-up and
# Beast's compiled parts come from common_tls.
list(APPEND QUELLOR_SOURCES
  src/pac/pac_fetch.cpp
  src/pac/pac_fetch_http.cpp
)
list(APPEND QUELLOR_TEST_SOURCES
  tests/pac_fetch_test.cpp
)
list(APPEND QUELLOR_LINK common_kit common_tls OpenSSL::SSL OpenSSL::Crypto)
