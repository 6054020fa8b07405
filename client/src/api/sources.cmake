# Sign-in state, service API client and realtime event clients.
list(APPEND CLIENT_SOURCES
  src/api/auth/auth_state.cpp
  src/api/business/service_api_client.cpp
  src/api/text_events/text_events_client.cpp
  src/api/text_events/text_records.cpp
  src/api/voice_events/realtime_ids.cpp
  src/api/voice_events/voice_events_client.cpp
  src/api/voice_events/voice_records.cpp
)
list(APPEND CLIENT_LINK common_url)
list(APPEND CLIENT_TEST_SOURCES
  tests/neighbour_auth_test.cpp
  tests/neighbour_records_test.cpp
  tests/neighbour_sessions_test.cpp
)
