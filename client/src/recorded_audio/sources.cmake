# recorded_audio: the recorded-audio fixtures and their two commands; the fixture files the build
# makes in the resource directory (speech by espeak-ng and sox, the rest-pose history with the
# recorded profile's child offsets from the page's joint table), with their digests compiled in.
list(APPEND CLIENT_SOURCES
  src/recorded_audio/fixture_digests.cpp
  src/recorded_audio/recorded_fixtures.cpp
)
list(APPEND CLIENT_TEST_SOURCES
  tests/recorded_fixtures_test.cpp
)

set(RECORDED_FIXTURE_DIR ${CLIENT_RESOURCE_DIR}/fixtures/recorded-audio)
set(recorded_fixture_header ${CLIENT_GENERATED_DIR}/generated/recorded_fixture_digests.h)
set(recorded_fixture_tool ${CMAKE_SOURCE_DIR}/tools/fixtures/make_recorded_fixtures.py)
add_custom_command(
  OUTPUT ${RECORDED_FIXTURE_DIR}/original-audio.f32le ${RECORDED_FIXTURE_DIR}/initial-history.f32le
         ${recorded_fixture_header}
  COMMAND /usr/bin/python3 -B ${recorded_fixture_tool} ${RECORDED_FIXTURE_DIR}
          ${recorded_fixture_header}
  DEPENDS ${recorded_fixture_tool} ${CMAKE_SOURCE_DIR}/tools/fixtures/speech_fixture.py
          ${CMAKE_SOURCE_DIR}/web/stage/skeleton/joint-table.json
  COMMENT "Making the recorded-audio fixtures (espeak-ng, sox)"
  VERBATIM)
list(APPEND CLIENT_SOURCES ${recorded_fixture_header})

if(NOT VELTARO_FUZZ)
  # Making the fixtures again must give the very bytes this build laid out.
  add_test(NAME recorded_fixtures_reproducible
    COMMAND /usr/bin/python3 -B ${recorded_fixture_tool} --check ${RECORDED_FIXTURE_DIR})
endif()
