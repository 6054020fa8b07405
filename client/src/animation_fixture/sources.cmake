# animation_fixture: the fixture and replay runs and the layer-manifest capture with their three
# commands; the fixture files the build makes in the resource directory (the speech by espeak-ng
# and sox, the recorded replays by running the pack's worker over it from the recorded history),
# with the replay digest compiled in.
list(APPEND CLIENT_SOURCES
  src/animation_fixture/fixture_files.cpp
  src/animation_fixture/fixture_run.cpp
  src/animation_fixture/manifest_store.cpp
  src/animation_fixture/replay_digest.cpp
)

set(replay_fixture_header ${CLIENT_GENERATED_DIR}/generated/replay_fixture_digest.h)
set(run_fixture_dir ${CLIENT_RESOURCE_DIR}/fixtures)
set(run_pack_dir ${CLIENT_RESOURCE_DIR}/animation-pack)
if(TARGET morvek AND NOT VELTARO_FUZZ)
  set(replay_fixture_tool ${CMAKE_SOURCE_DIR}/tools/fixtures/make_replay_fixtures.py)
  # The worker of the pack, with the runtime and speech resources laid out beside it (the pack's
  # own rule in morvek/sources.cmake makes these files).
  add_custom_command(
    OUTPUT ${run_fixture_dir}/weather-zh-CN/speech-15k.f32le
           ${run_fixture_dir}/recorded-replay/body-face-v1.bin
           ${run_fixture_dir}/recorded-replay/body-427.f32le
           ${replay_fixture_header}
    COMMAND /usr/bin/python3 -B ${replay_fixture_tool} ${run_pack_dir}/morvek ${run_fixture_dir}
            ${replay_fixture_header}
    DEPENDS ${replay_fixture_tool} ${CMAKE_SOURCE_DIR}/tools/fixtures/speech_fixture.py
            ${CMAKE_SOURCE_DIR}/tools/fixtures/make_recorded_fixtures.py
            ${CMAKE_SOURCE_DIR}/web/stage/skeleton/joint-table.json
            ${run_pack_dir}/morvek ${run_pack_dir}/worker-catalog.json
            ${run_pack_dir}/libonnxruntime.so
    COMMENT "Making the fixture-run speech (espeak-ng, sox) and the recorded replays (morvek)"
    VERBATIM)
else()
  # Builds without the worker program (the fuzz tree) make no replay; no file matches this.
  file(WRITE ${replay_fixture_header}
    "// Written by CMake: this build lays out no recorded replay.\n#pragma once\n\n"
    "#include <array>\n#include <cstdint>\n\nnamespace client::animation::generated {\n"
    "inline constexpr std::array<std::uint8_t, 32> kReplayFramesSha256 = {};\n"
    "}  // namespace client::animation::generated\n")
endif()
list(APPEND CLIENT_SOURCES ${replay_fixture_header})

# The tests of the three commands: the manifest record and its file, the fixture files, runs
# against the test worker, and the real pack through the invoke harness.
if(NOT VELTARO_FUZZ AND TARGET morvek_test_worker)
  veltaro_test(client_animation_runs_tests
    tests/animation_runs_manifest_test.cpp
    tests/animation_runs_files_test.cpp
    tests/animation_runs_store_test.cpp
    tests/animation_runs_worker_test.cpp
    tests/animation_runs_invoke_test.cpp
    tests/child_process.cpp
  )
  target_link_libraries(client_animation_runs_tests PRIVATE client)
  target_include_directories(client_animation_runs_tests PRIVATE tests)
  add_dependencies(client_animation_runs_tests morvek_test_worker dravik_invoke)
  veltaro_build_paths(client_animation_runs_tests
    kTestWorkerPath $<TARGET_FILE:morvek_test_worker>
    kDravikInvokePath $<TARGET_FILE:dravik_invoke>
    kClientResourceDir ${CLIENT_RESOURCE_DIR})
  set_target_properties(client_animation_runs_tests PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/client/tests)
endif()
