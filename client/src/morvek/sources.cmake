# morvek: the client's side of the worker: the animation pack check, the protocol codec and the
# resource-directory lookup; and the animation pack the build lays out beside the client program,
# with its catalog digest compiled in.
list(APPEND CLIENT_SOURCES
  src/morvek/animation_pack.cpp
  src/morvek/catalog_digest.cpp
  src/morvek/protocol_codec.cpp
  src/morvek/resource_directory.cpp
)

# The frame layout the worker publishes for its client (protocol/ani2_frame.h, header only). The
# client library takes the header, never the worker library.
add_library(morvek_frame_header INTERFACE)
target_include_directories(morvek_frame_header INTERFACE ${CMAKE_SOURCE_DIR}/worker/src)

list(APPEND CLIENT_LINK platform_files morvek_frame_header)

set(ANIMATION_PACK_DIR ${CLIENT_RESOURCE_DIR}/animation-pack)
set(animation_pack_digest_header ${CLIENT_GENERATED_DIR}/generated/animation_pack_digest.h)

if(TARGET morvek)
  set(worker_dir ${CMAKE_BINARY_DIR}/worker)
  set(speech_files audio_proc.onnx audio_enc.onnx face_denoiser.onnx body_embedding.onnx
      body_prefix_pooler.onnx body_denoiser.onnx body_dec.onnx body_enc.onnx inbetween_c5.onnx
      raduvuza_stats.bin raduvuza_codebook.bin)
  set(pack_inputs ${worker_dir}/libonnxruntime.so ${worker_dir}/speech-resources/digests.json)
  set(pack_outputs ${ANIMATION_PACK_DIR}/worker-catalog.json ${animation_pack_digest_header}
      ${ANIMATION_PACK_DIR}/morvek ${ANIMATION_PACK_DIR}/libonnxruntime.so)
  foreach(name ${speech_files})
    list(APPEND pack_inputs ${worker_dir}/speech-resources/v1/${name})
    list(APPEND pack_outputs ${ANIMATION_PACK_DIR}/speech-resources/v1/${name})
  endforeach()
  # Debian's interpreter, as for the speech resources.
  add_custom_command(
    OUTPUT ${pack_outputs}
    COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tools/animation_pack/make_animation_pack.py
            ${worker_dir} ${worker_dir}/speech-resources/digests.json ${ANIMATION_PACK_DIR}
            ${animation_pack_digest_header}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/animation_pack/make_animation_pack.py
            morvek ${pack_inputs} speech_resources onnxruntime_beside_worker
    COMMENT "Laying out the animation pack beside dravik"
    VERBATIM)
else()
  # Builds without the worker program (the fuzz tree) have no pack; no catalog matches this.
  file(WRITE ${animation_pack_digest_header}
    "// Written by CMake: this build lays out no animation pack.\n#pragma once\n\n"
    "#include <string_view>\n\nnamespace client::animation::generated {\n"
    "inline constexpr std::string_view kCatalogSha256 = \"\";\n"
    "}  // namespace client::animation::generated\n")
endif()
list(APPEND CLIENT_SOURCES ${animation_pack_digest_header})

# The golden results, written by animation_pcm/sources.cmake.
set(ANIMATION_RESULT_GOLDENS_DIR ${CLIENT_GENERATED_DIR}/result-goldens)

# The animation tests link the worker library as well, to check the client codec against the
# worker's own codec and reply builder, and the history fixture against the worker's defaults.
if(NOT VELTARO_FUZZ AND TARGET worker)
  veltaro_test(client_animation_tests
    tests/animation_pack_test.cpp
    tests/animation_results_test.cpp
    tests/worker_protocol_codec_test.cpp
    tests/recorded_history_default_test.cpp
  )
  target_link_libraries(client_animation_tests PRIVATE client worker)
  target_include_directories(client_animation_tests PRIVATE tests)
  # Kept out of the resource directory, beside the other test programs.
  set_target_properties(client_animation_tests PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/client/tests)
  add_dependencies(client_animation_tests animation_result_goldens)
  veltaro_build_paths(client_animation_tests
    kClientResourceDir ${CLIENT_RESOURCE_DIR}
    kResultGoldensDir ${ANIMATION_RESULT_GOLDENS_DIR})
endif()
