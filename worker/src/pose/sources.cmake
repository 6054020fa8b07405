# pose: body, face and feature frame layouts, the rotation math, the encoder and decoders between
# body frames and feature frames, history normalising, rotation smoothing and the default
# histories.
list(APPEND WORKER_SOURCES
  src/pose/body_frame.cpp
  src/pose/default_history.cpp
  src/pose/feature_decoder.cpp
  src/pose/feature_encoder.cpp
  src/pose/history_normalizer.cpp
  src/pose/root_state.cpp
  src/pose/rotation.cpp
  src/pose/rotation_smoothing.cpp
)
list(APPEND WORKER_TEST_SOURCES
  tests/dispatch_default_history_test.cpp
)
list(APPEND WORKER_TEST_SOURCES
  tests/pose_features_test.cpp
  tests/pose_reference_test.cpp
  tests/pose_rotation_test.cpp
  tests/pose_smoothing_test.cpp
)
# The reference test compares against an independent numpy rendering run at test time.
list(APPEND WORKER_TEST_PATHS
  kPoseReferenceScript ${CMAKE_CURRENT_SOURCE_DIR}/tests/pose_reference.py)
