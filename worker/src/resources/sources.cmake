# resources: verification of the speech resource files, and the stand-in files the build lays out
# beside morvek in speech-resources/v1 together with the digest table compiled into the worker.
list(APPEND WORKER_SOURCES src/resources/speech_resources.cpp)
list(APPEND WORKER_TEST_SOURCES
  tests/resources_path_test.cpp
  tests/resources_verify_test.cpp
)

set(SPEECH_RESOURCES_DIR ${WORKER_OUTPUT_DIR}/speech-resources/v1)
# The benchmarks read the same folder.
set(SPEECH_RESOURCES_DIR ${SPEECH_RESOURCES_DIR} PARENT_SCOPE)
# Machine-readable list of the generated files with their sizes and digests, for the pack catalog.
set(SPEECH_RESOURCES_DIGESTS ${WORKER_OUTPUT_DIR}/speech-resources/digests.json)
set(speech_resources_include ${CMAKE_BINARY_DIR}/generated/worker)
set(speech_resources_header ${speech_resources_include}/resources/speech_resource_digests.h)
set(speech_resources_tool ${CMAKE_SOURCE_DIR}/tools/speech_resources)

set(speech_resources_outputs ${SPEECH_RESOURCES_DIGESTS} ${speech_resources_header})
foreach(name audio_proc.onnx audio_enc.onnx face_denoiser.onnx body_embedding.onnx
             body_prefix_pooler.onnx body_denoiser.onnx body_dec.onnx body_enc.onnx
             inbetween_c5.onnx raduvuza_stats.bin raduvuza_codebook.bin)
  list(APPEND speech_resources_outputs ${SPEECH_RESOURCES_DIR}/${name})
endforeach()

# Debian's interpreter: it is the one with python3-onnx and python3-numpy.
add_custom_command(
  OUTPUT ${speech_resources_outputs}
  COMMAND /usr/bin/python3 -B ${speech_resources_tool}/generate_speech_resources.py
          ${SPEECH_RESOURCES_DIR} ${SPEECH_RESOURCES_DIGESTS} ${speech_resources_header}
  DEPENDS ${speech_resources_tool}/generate_speech_resources.py
          ${speech_resources_tool}/stand_in_models.py
          ${speech_resources_tool}/speech_tables.py
  COMMENT "Generating the stand-in speech resources"
  VERBATIM)
add_custom_target(speech_resources ALL DEPENDS ${speech_resources_outputs})
list(APPEND WORKER_DEPENDS speech_resources)

# Where the tests find the generated folder.
list(APPEND WORKER_TEST_PATHS kSpeechResourcesDir ${SPEECH_RESOURCES_DIR})

add_library(worker_speech_resources_generated INTERFACE)
target_include_directories(worker_speech_resources_generated INTERFACE ${speech_resources_include})
list(APPEND WORKER_LINK platform_files worker_speech_resources_generated)

if(NOT VELTARO_FUZZ)
  # Generating again must give the very bytes this build laid out.
  add_test(NAME speech_resources_reproducible
    COMMAND /usr/bin/python3 -B ${speech_resources_tool}/check_reproducible.py
            ${SPEECH_RESOURCES_DIGESTS})
endif()
