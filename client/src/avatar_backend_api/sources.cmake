# Request records shared with the avatar backend contract.
list(APPEND CLIENT_SOURCES
  src/avatar_backend_api/request_records.cpp
)
