# Sign-in state, service API client and realtime event clients.

# The service's origin (VELTARO_SERVICE_ORIGIN) is declared and checked at the top level, where
# the web interface's build reads it too.
set_source_files_properties(src/api/service_endpoint.cpp PROPERTIES
  COMPILE_DEFINITIONS "VELTARO_SERVICE_ORIGIN=\"${VELTARO_SERVICE_ORIGIN}\"")

list(APPEND CLIENT_SOURCES
  src/api/auth/auth_cancel.cpp
  src/api/auth/auth_fetch.cpp
  src/api/auth/auth_install.cpp
  src/api/auth/auth_records.cpp
  src/api/auth/auth_request.cpp
  src/api/auth/auth_state.cpp
  src/api/auth/session_identity.cpp
  src/api/business/api_call.cpp
  src/api/business/api_records.cpp
  src/api/business/api_request.cpp
  src/api/business/api_route.cpp
  src/api/business/character_configuration.cpp
  src/api/business/character_memory.cpp
  src/api/business/open_direct_sessions.cpp
  src/api/business/quit_close.cpp
  src/api/business/request_bodies.cpp
  src/api/business/response_guard.cpp
  src/api/business/service_api_client.cpp
  src/api/device_media/device_media.cpp
  src/api/device_media/device_media_grant.cpp
  src/api/direct_errors/direct_errors.cpp
  src/api/service_endpoint.cpp
  src/api/text_events/run_text_stream.cpp
  src/api/text_events/text_events_client.cpp
  src/api/text_events/text_pull.cpp
  src/api/text_events/text_records.cpp
  src/api/text_events/text_socket_error_code.cpp
  src/api/text_events/text_status.cpp
  src/api/text_events/text_stream_cursor.cpp
  src/api/text_events/text_stream_frame.cpp
  src/api/text_events/text_stream_request.cpp
  src/api/voice_events/client_events.cpp
  src/api/voice_events/mic_receipt_event.cpp
  src/api/voice_events/mic_receipt_lane.cpp
  src/api/voice_events/mic_uplink.cpp
  src/api/voice_events/open_voice_socket.cpp
  src/api/voice_events/realtime_ids.cpp
  src/api/voice_events/response_audio_state.cpp
  src/api/voice_events/server_frames.cpp
  src/api/voice_events/speech_turn_state.cpp
  src/api/voice_events/voice_events_client.cpp
  src/api/voice_events/voice_commands.cpp
  src/api/voice_events/voice_dispatch.cpp
  src/api/voice_events/voice_media_probe.cpp
  src/api/voice_events/voice_pull.cpp
  src/api/voice_events/voice_records.cpp
  src/api/voice_events/voice_session_task.cpp
  src/api/voice_events/voice_socket_codes.cpp
)
list(APPEND CLIENT_LINK common_url)
list(APPEND CLIENT_TEST_SOURCES
  tests/neighbour_records_test.cpp
  tests/neighbour_sessions_test.cpp
)
