# The synchronous command wrappers over the neighbouring services.
list(APPEND CLIENT_SOURCES
  src/native_api/wrappers/sync_wrappers.cpp
)
list(APPEND CLIENT_TEST_SOURCES
  tests/wrappers_table_test.cpp
)
