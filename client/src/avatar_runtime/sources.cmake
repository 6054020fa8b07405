# Frame clock, renderer probe and background output.
list(APPEND CLIENT_SOURCES
  src/avatar_runtime/avatar_frame_next.cpp
  src/avatar_runtime/background_output.cpp
  src/avatar_runtime/frame_state.cpp
  src/avatar_runtime/probe_state.cpp
)
list(APPEND CLIENT_TEST_SOURCES
  tests/neighbour_avatar_test.cpp
)
