# resolver: the proxy resolver with its sources in order and its caches, the local-address probe,
# and the worker thread behind asynchronous resolution.
list(APPEND QUELLOR_SOURCES
  src/resolver/local_address.cpp
  src/resolver/proxy_resolver.cpp
  src/resolver/resolver_worker.cpp
)
list(APPEND QUELLOR_TEST_SOURCES
  tests/resolver_async_test.cpp
  tests/resolver_cache_test.cpp
  tests/resolver_sources_test.cpp
)
