# animation_pcm: the PcmPort with the streaming animation commands and the source tail, the binary
# results they answer with, and the golden files that the builders (and later the page's readers)
# are checked against.
list(APPEND CLIENT_SOURCES
  src/animation_pcm/animation_results.cpp
  src/animation_pcm/pcm_commands.cpp
  src/animation_pcm/pcm_port.cpp
  src/animation_pcm/source_tail.cpp
)

set(ANIMATION_RESULT_GOLDENS_DIR ${CMAKE_BINARY_DIR}/generated/client/result-goldens)
if(NOT VELTARO_FUZZ)
  set(result_goldens)
  foreach(name pose-packets.bin animation-result-0.bin animation-result-1.bin
               animation-result-341.bin pose-batch-0.bin pose-batch-1.bin pose-batch-341.bin
               tail-frames.f32le tail-result.bin)
    list(APPEND result_goldens ${ANIMATION_RESULT_GOLDENS_DIR}/${name})
  endforeach()
  add_custom_command(
    OUTPUT ${result_goldens}
    COMMAND /usr/bin/python3 -B ${CMAKE_SOURCE_DIR}/tools/fixtures/make_result_goldens.py
            ${ANIMATION_RESULT_GOLDENS_DIR}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/fixtures/make_result_goldens.py
    COMMENT "Writing the golden animation results"
    VERBATIM)
  add_custom_target(animation_result_goldens ALL DEPENDS ${result_goldens})
endif()

# The commands through the dispatcher, against the test worker (byte-exact batches, edge cases)
# and the real worker in the pack the build lays out beside dravik. The test worker's own frame
# generator is compiled in to predict its batches.
if(NOT VELTARO_FUZZ AND TARGET morvek_test_worker AND TARGET worker)
  veltaro_test(client_pcm_tests
    tests/animation_pcm_commands_test.cpp
    tests/animation_pcm_stream_test.cpp
    ${CMAKE_SOURCE_DIR}/worker/test_worker/test_session.cpp
  )
  target_link_libraries(client_pcm_tests PRIVATE client worker)
  target_include_directories(client_pcm_tests PRIVATE tests ${CMAKE_SOURCE_DIR}/worker/test_worker)
  add_dependencies(client_pcm_tests morvek_test_worker)
  veltaro_build_paths(client_pcm_tests
    kTestWorkerPath $<TARGET_FILE:morvek_test_worker>
    kClientResourceDir ${CLIENT_RESOURCE_DIR})
  set_target_properties(client_pcm_tests PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/client/tests)
endif()
