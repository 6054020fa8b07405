# pipeline: loading the speech pipeline from verified resources, the ONNX Runtime speech session
# and the session factory bound into morvek.
list(APPEND WORKER_SOURCES
  src/pipeline/ort_speech_session.cpp
  src/pipeline/session_factory.cpp
  src/pipeline/speech_pipeline.cpp
  src/pipeline/speech_tables.cpp
)
list(APPEND WORKER_TEST_SOURCES
  tests/pipeline_tables_test.cpp
  tests/pipeline_load_test.cpp
  tests/pipeline_session_test.cpp
)
