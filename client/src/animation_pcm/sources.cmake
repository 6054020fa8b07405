# animation_pcm: the binary results of the animation commands, and the golden files that the
# builders (and later the page's readers) are checked against.
list(APPEND CLIENT_SOURCES
  src/animation_pcm/animation_results.cpp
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
