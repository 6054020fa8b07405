# pipeline: loading the speech pipeline from verified resources, the window inference with its
# face and body branches, the motion tail, the ONNX Runtime speech session and the session factory
# bound into morvek.
list(APPEND WORKER_SOURCES
  src/pipeline/audio_chunk.cpp
  src/pipeline/body_branch.cpp
  src/pipeline/branch_thread.cpp
  src/pipeline/face_branch.cpp
  src/pipeline/generation_config.cpp
  src/pipeline/model_run.cpp
  src/pipeline/motion_tail.cpp
  src/pipeline/ort_speech_session.cpp
  src/pipeline/session_factory.cpp
  src/pipeline/speech_pipeline.cpp
  src/pipeline/speech_tables.cpp
)
list(APPEND WORKER_TEST_SOURCES
  tests/pipeline_branch_thread_test.cpp
  tests/pipeline_tables_test.cpp
  tests/pipeline_load_test.cpp
  tests/pipeline_session_test.cpp
  tests/session_generation_test.cpp
  tests/session_operations_test.cpp
  tests/session_process_test.cpp
)
# The generator tests compare against a numpy reference run at test time.
list(APPEND WORKER_TEST_PATHS
  kSessionNormalReference ${CMAKE_CURRENT_SOURCE_DIR}/tests/session_normal_reference.py)

# The speech fixture of the inference tests and the benchmark: 20 s spoken by espeak-ng and
# converted by sox to 16000 Hz 32-bit floats.
set(WORKER_SPEECH_FIXTURE ${CMAKE_BINARY_DIR}/generated/worker/fixtures/speech-16k.f32le)
add_custom_command(
  OUTPUT ${WORKER_SPEECH_FIXTURE}
  COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tools/fixtures/make_worker_speech.py
          ${WORKER_SPEECH_FIXTURE}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/fixtures/make_worker_speech.py
          ${CMAKE_SOURCE_DIR}/tools/fixtures/speech_fixture.py
  COMMENT "Speaking the worker's speech fixture"
  VERBATIM)
add_custom_target(worker_speech_fixture ALL DEPENDS ${WORKER_SPEECH_FIXTURE})
list(APPEND WORKER_DEPENDS worker_speech_fixture)

list(APPEND WORKER_TEST_SOURCES
  tests/inference_dispatch_test.cpp
  tests/inference_process_test.cpp
  tests/inference_session_test.cpp
  tests/inference_stream_bytes_test.cpp
  tests/inference_window_test.cpp
  tests/tail_dispatch_test.cpp
  tests/tail_motion_test.cpp
  tests/tail_process_test.cpp
)
# The inference and tail tests feed the speech fixture (the probe models' folder is given where
# the probes are made).
list(APPEND WORKER_TEST_PATHS kSpeechFixturePath ${WORKER_SPEECH_FIXTURE})
