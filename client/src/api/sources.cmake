# Sign-in state, service API client and realtime event clients.

# The service's origin, built in: sign-in, service API, event streams (with the wss scheme) and
# updates all use it. The default is a loopback address, so that a build nobody configured never
# reaches out of the machine (and asks no name server).
set(VELTARO_SERVICE_ORIGIN "https://127.0.0.1:8443" CACHE STRING
  "The service's https origin: https://host or https://host:port, no path, no trailing slash")
set(veltaro_origin_host "([a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*|\\[[0-9a-f:.]+\\])")
if(NOT VELTARO_SERVICE_ORIGIN MATCHES "^https://${veltaro_origin_host}(:[1-9][0-9]*)?$"
   OR (VELTARO_SERVICE_ORIGIN MATCHES ":([0-9]+)$" AND CMAKE_MATCH_1 GREATER 65535))
  message(FATAL_ERROR "VELTARO_SERVICE_ORIGIN must be an https origin: \"https://\" followed by a "
    "lower-case host name or address and an optional port from 1 to 65535, with no path and no "
    "trailing slash (such as https://127.0.0.1:8443); it is \"${VELTARO_SERVICE_ORIGIN}\"")
endif()
set_source_files_properties(src/api/service_endpoint.cpp PROPERTIES
  COMPILE_DEFINITIONS "VELTARO_SERVICE_ORIGIN=\"${VELTARO_SERVICE_ORIGIN}\"")

list(APPEND CLIENT_SOURCES
  src/api/auth/auth_cancel.cpp
  src/api/auth/auth_state.cpp
  src/api/business/api_route.cpp
  src/api/business/character_configuration.cpp
  src/api/business/character_memory.cpp
  src/api/business/request_bodies.cpp
  src/api/business/service_api_client.cpp
  src/api/service_endpoint.cpp
  src/api/text_events/text_events_client.cpp
  src/api/text_events/text_records.cpp
  src/api/voice_events/realtime_ids.cpp
  src/api/voice_events/voice_events_client.cpp
  src/api/voice_events/voice_records.cpp
)
list(APPEND CLIENT_LINK common_url)
list(APPEND CLIENT_TEST_SOURCES
  tests/neighbour_records_test.cpp
  tests/neighbour_sessions_test.cpp
)
