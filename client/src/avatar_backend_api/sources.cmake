# The avatar backend request contract, and the request records it shares.
list(APPEND CLIENT_SOURCES
  src/avatar_backend_api/backend_commands.cpp
  src/avatar_backend_api/backend_requests.cpp
  src/avatar_backend_api/request_records.cpp
)
list(APPEND CLIENT_TEST_SOURCES
  tests/avatar_backend_test.cpp
)
