# pac (download): fetching PAC scripts over http, https or from a file. Beast's and asio::ssl's
# compiled parts are built here once, in src/pac/beast_impl.cpp, for every user of them.
list(APPEND QUELLOR_SOURCES
  src/pac/beast_impl.cpp
  src/pac/pac_fetch.cpp
  src/pac/pac_fetch_http.cpp
  src/pac/pac_fetch_tls.cpp
)
list(APPEND QUELLOR_TEST_SOURCES
  tests/pac_fetch_test.cpp
)
list(APPEND QUELLOR_LINK common_kit OpenSSL::SSL OpenSSL::Crypto)
# Third-party sources opt out of our warnings (sanitizer builds trip GCC's flow analysis in them).
set_source_files_properties(src/pac/beast_impl.cpp PROPERTIES COMPILE_OPTIONS "-w")
