# audio: the audio intake that resamples each stream to 15000 Hz and cuts its analysis windows.
list(APPEND WORKER_SOURCES
  src/audio/chunk_assembler.cpp
  src/audio/sinc_resampler.cpp
)
# The resampler's outputs are pinned to the last bit: no fused multiply-add, whatever the target.
set_property(SOURCE src/audio/sinc_resampler.cpp APPEND PROPERTY COMPILE_OPTIONS -ffp-contract=off)
list(APPEND WORKER_TEST_SOURCES
  tests/audio_resampler_test.cpp
  tests/audio_window_test.cpp
)
# The resampler test compares against an independent numpy reference computed when it runs.
list(APPEND WORKER_TEST_PATHS
  kAudioResamplerReference ${CMAKE_CURRENT_SOURCE_DIR}/tests/audio_resampler_reference.py)
