# Frame clock, renderer probe and background output.
list(APPEND CLIENT_SOURCES
  src/avatar_runtime/avatar_frame_next.cpp
  src/avatar_runtime/background_output.cpp
  src/avatar_runtime/check_probe_jpeg.cpp
  src/avatar_runtime/frame_state.cpp
  src/avatar_runtime/probe_record.cpp
  src/avatar_runtime/probe_report.cpp
  src/avatar_runtime/probe_state.cpp
)
list(APPEND CLIENT_TEST_SOURCES
  tests/neighbour_avatar_test.cpp
)

# The renderer probe's own tests (ctest -R renderer_probe): the commands with the preview
# identifier, the record on disk, the JPEG check against a baseline file that Debian's ImageMagick
# makes here, and the commands of this build through the invoke harness.
if(NOT VELTARO_FUZZ)
  find_program(IMAGEMAGICK_CONVERT convert PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  set(probe_sample_dir ${CMAKE_BINARY_DIR}/generated/renderer-probe)
  set(PROBE_SAMPLE_JPEG ${probe_sample_dir}/red-480x480-420.jpg)
  add_custom_command(
    OUTPUT ${PROBE_SAMPLE_JPEG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${probe_sample_dir}
    COMMAND ${IMAGEMAGICK_CONVERT} -size 480x480 xc:red -sampling-factor 2x2,1x1,1x1
            -interlace none ${PROBE_SAMPLE_JPEG}
    COMMENT "Making the renderer probe's sample JPEG"
    VERBATIM)
  add_custom_target(renderer_probe_sample DEPENDS ${PROBE_SAMPLE_JPEG})

  add_executable(client_renderer_probe_tests
    tests/child_process.cpp
    tests/renderer_probe_invoke_test.cpp
    tests/renderer_probe_jpeg_test.cpp
    tests/renderer_probe_test.cpp
  )
  veltaro_warnings(client_renderer_probe_tests)
  target_link_libraries(client_renderer_probe_tests PRIVATE client GTest::gtest GTest::gtest_main)
  target_include_directories(client_renderer_probe_tests PRIVATE tests)
  veltaro_build_paths(client_renderer_probe_tests
    kDravikInvokePath $<TARGET_FILE:dravik_invoke>
    kProbeSampleJpeg ${PROBE_SAMPLE_JPEG}
    kClientResourceDir ${CLIENT_RESOURCE_DIR})
  add_dependencies(client_renderer_probe_tests dravik_invoke renderer_probe_sample)
  set_target_properties(client_renderer_probe_tests PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/client/tests)
  gtest_discover_tests(client_renderer_probe_tests TEST_PREFIX "renderer_probe."
    DISCOVERY_TIMEOUT 60)
endif()
