# pipeline: loading the speech pipeline from verified resources, the ONNX Runtime speech session
# and the session factory bound into morvek.
list(APPEND WORKER_SOURCES
  src/pipeline/generation_config.cpp
  src/pipeline/ort_speech_session.cpp
  src/pipeline/session_factory.cpp
  src/pipeline/speech_pipeline.cpp
  src/pipeline/speech_tables.cpp
)
list(APPEND WORKER_TEST_SOURCES
  tests/pipeline_tables_test.cpp
  tests/pipeline_load_test.cpp
  tests/pipeline_session_test.cpp
  tests/session_generation_test.cpp
  tests/session_operations_test.cpp
  tests/session_process_test.cpp
)
# The generator tests compare against a numpy reference run at test time.
set_property(SOURCE tests/session_generation_test.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  SESSION_NORMAL_REFERENCE="${CMAKE_CURRENT_SOURCE_DIR}/tests/session_normal_reference.py")
# The session process tests drive the real program through the scripted ANI2 client.
set_property(SOURCE tests/session_process_test.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  ANI2_CLIENT_PATH="${CMAKE_SOURCE_DIR}/tools/ani2_client/ani2_client.py")
