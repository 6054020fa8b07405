# runtime: ONNX Runtime reached through its C API table. The worker never links the library: it
# opens libonnxruntime.so beside itself at start, so the build lays a real copy of it there.
set(ONNXRUNTIME_DIR ${CMAKE_SOURCE_DIR}/deps/onnxruntime)
if(NOT EXISTS ${ONNXRUNTIME_DIR}/include/onnxruntime_c_api.h OR
   NOT EXISTS ${ONNXRUNTIME_DIR}/lib/libonnxruntime.so)
  message(FATAL_ERROR "ONNX Runtime is missing under ${ONNXRUNTIME_DIR}: run ./dev setup")
endif()

list(APPEND WORKER_SOURCES
  src/runtime/executable_location.cpp
  src/runtime/ort_runtime.cpp
  src/runtime/ort_tensors.cpp
)
list(APPEND WORKER_TEST_SOURCES
  tests/runtime_library_test.cpp
  tests/runtime_tensors_test.cpp
)

# Only the header: the C API is taken from the library at run time.
add_library(onnxruntime_headers INTERFACE)
target_include_directories(onnxruntime_headers SYSTEM INTERFACE ${ONNXRUNTIME_DIR}/include)
list(APPEND WORKER_LINK onnxruntime_headers ${CMAKE_DL_LIBS})

# A real file, not a link: the pack is copied around as plain files, and a link would break the
# worker's "its own folder" rule for the library.
set(ONNXRUNTIME_BESIDE_WORKER ${WORKER_OUTPUT_DIR}/libonnxruntime.so)
add_custom_command(
  OUTPUT ${ONNXRUNTIME_BESIDE_WORKER}
  COMMAND ${CMAKE_COMMAND} -E copy ${ONNXRUNTIME_DIR}/lib/libonnxruntime.so
          ${ONNXRUNTIME_BESIDE_WORKER}
  DEPENDS ${ONNXRUNTIME_DIR}/lib/libonnxruntime.so
  COMMENT "Copying libonnxruntime.so beside morvek"
  VERBATIM)
add_custom_target(onnxruntime_beside_worker ALL DEPENDS ${ONNXRUNTIME_BESIDE_WORKER})
list(APPEND WORKER_DEPENDS onnxruntime_beside_worker)

if(NOT VELTARO_FUZZ)
  # Stand-ins for a broken runtime library: one whose entry point offers no API table of the
  # version the worker asks for, one without the entry point at all.
  add_library(runtime_stub_too_old MODULE tests/runtime_stub_library.c)
  add_library(runtime_stub_no_entry MODULE tests/runtime_stub_library.c)
  target_compile_definitions(runtime_stub_no_entry PRIVATE RUNTIME_STUB_NO_ENTRY_POINT)
  list(APPEND WORKER_DEPENDS runtime_stub_too_old runtime_stub_no_entry)

  # Probe models: well-formed models that break the worker's tensor contract in one way each.
  set(PROBE_MODELS_DIR ${CMAKE_BINARY_DIR}/generated/worker/probe-models)
  set(probe_models)
  foreach(name probe_missing_input.onnx probe_wrong_output_shape.onnx
               probe_wrong_element_type.onnx probe_face_denoiser_nan.onnx
               probe_body_denoiser_short.onnx probe_audio_enc_int32.onnx
               probe_audio_enc_int64.onnx probe_audio_enc_index_1024.onnx
               probe_audio_enc_index_minus2.onnx probe_audio_enc_float_index.onnx
               probe_body_dec_degenerate.onnx probe_body_enc_nan.onnx
               probe_body_enc_missing_input.onnx probe_inbetween_short.onnx)
    list(APPEND probe_models ${PROBE_MODELS_DIR}/${name})
  endforeach()
  add_custom_command(
    OUTPUT ${probe_models}
    COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tools/speech_resources/generate_probe_models.py
            ${PROBE_MODELS_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/speech_resources/generate_probe_models.py
            ${CMAKE_SOURCE_DIR}/tools/speech_resources/stand_in_models.py
            ${CMAKE_SOURCE_DIR}/tools/speech_resources/speech_tables.py
    COMMENT "Generating the probe models"
    VERBATIM)
  add_custom_target(speech_probe_models ALL DEPENDS ${probe_models})
  list(APPEND WORKER_DEPENDS speech_probe_models)

  # The runtime tests open the library and the stand-ins; the inference tests swap stand-in models
  # for probes; the process tests lay a too-old library into a copy of the pack.
  list(APPEND WORKER_TEST_PATHS
    kOrtLibraryPath ${ONNXRUNTIME_BESIDE_WORKER}
    kRuntimeStubTooOldPath $<TARGET_FILE:runtime_stub_too_old>
    kRuntimeStubNoEntryPath $<TARGET_FILE:runtime_stub_no_entry>
    kProbeModelsDir ${PROBE_MODELS_DIR})
endif()
