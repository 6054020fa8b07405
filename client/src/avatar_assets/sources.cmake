# avatar_assets: the avatar pack and its two commands; the pack the build lays out beside the
# client program (generated placeholder characters, the reference character Ivra the default),
# with its catalog digest compiled in.
list(APPEND CLIENT_SOURCES
  src/avatar_assets/avatar_catalog.cpp
  src/avatar_assets/avatar_commands.cpp
  src/avatar_assets/avatar_pack.cpp
  src/avatar_assets/catalog_digest.cpp
)

set(AVATAR_PACK_DIR ${CLIENT_RESOURCE_DIR}/avatar-pack)
set(AVATAR_VRM_DIR ${CMAKE_BINARY_DIR}/generated/avatar-vrm)
set(avatar_pack_digest_header ${CLIENT_GENERATED_DIR}/generated/avatar_pack_digest.h)
set(avatar_tools ${CMAKE_SOURCE_DIR}/tools/avatar_pack)
# The file helpers both scripts share.
set(pack_file_helpers ${CMAKE_SOURCE_DIR}/tools/animation_pack/make_animation_pack.py)

if(NOT VELTARO_FUZZ)
  set(avatar_vrm_files ${AVATAR_VRM_DIR}/veltaro-basic.vrm ${AVATAR_VRM_DIR}/veltaro-basic-v0.vrm)
  add_custom_command(
    OUTPUT ${avatar_vrm_files}
    # The textured humanoid is for the page's loading tests, not for the pack.
    BYPRODUCTS ${AVATAR_VRM_DIR}/veltaro-textured.vrm
    COMMAND /usr/bin/python3 -B ${avatar_tools}/make_test_vrm.py --out ${AVATAR_VRM_DIR}
    DEPENDS ${avatar_tools}/make_test_vrm.py ${avatar_tools}/glb_writer.py ${pack_file_helpers}
    COMMENT "Generating the placeholder VRM characters"
    VERBATIM)
  # The reference character; the page's build reads its pinned digest from REFERENCE_VRM_RECORD.
  set(REFERENCE_VRM_RECORD ${AVATAR_VRM_DIR}/reference-vrm.json)
  set(reference_vrm_files ${AVATAR_VRM_DIR}/ivra.vrm ${AVATAR_VRM_DIR}/ivra-twin.vrm)
  add_custom_command(
    OUTPUT ${reference_vrm_files} ${REFERENCE_VRM_RECORD}
    COMMAND /usr/bin/python3 -B ${avatar_tools}/make_reference_vrm.py --out ${AVATAR_VRM_DIR}
    DEPENDS ${avatar_tools}/make_reference_vrm.py ${avatar_tools}/reference_rig.json
            ${avatar_tools}/make_test_vrm.py
            ${avatar_tools}/rig_math.py ${avatar_tools}/glb_writer.py ${pack_file_helpers}
    COMMENT "Generating the reference character Ivra"
    VERBATIM)
  # The page's pinned digest of the reference character must be the generated file's: checked
  # before the pack is laid out and before the page is built.
  set(reference_pin_module ${CMAKE_SOURCE_DIR}/web/stage/reference/pinned-digest.ts)
  set(reference_pin_stamp ${AVATAR_VRM_DIR}/pinned-digest.checked)
  add_custom_command(
    OUTPUT ${reference_pin_stamp}
    COMMAND ${CMAKE_COMMAND} -DMODULE=${reference_pin_module} -DRECORD=${REFERENCE_VRM_RECORD}
            -DVRM=${AVATAR_VRM_DIR}/ivra.vrm -DSTAMP=${reference_pin_stamp}
            -P ${avatar_tools}/check_pinned_digest.cmake
    DEPENDS ${avatar_tools}/check_pinned_digest.cmake ${reference_pin_module}
            ${REFERENCE_VRM_RECORD} ${AVATAR_VRM_DIR}/ivra.vrm
    COMMENT "Checking the page's pinned digest of the reference character"
    VERBATIM)
  add_custom_target(reference_pin_check DEPENDS ${reference_pin_stamp})
  if(TARGET web_dist)
    add_dependencies(web_dist reference_pin_check)
  endif()
  add_custom_command(
    OUTPUT ${AVATAR_PACK_DIR}/avatar-catalog.json ${avatar_pack_digest_header}
           ${AVATAR_PACK_DIR}/avatars/ivra/1.vrm
           ${AVATAR_PACK_DIR}/avatars/veltaro-basic/1.vrm
           ${AVATAR_PACK_DIR}/avatars/veltaro-basic-v0/1.vrm
    COMMAND /usr/bin/python3 -B ${avatar_tools}/make_avatar_pack.py ${AVATAR_VRM_DIR}
            ${AVATAR_PACK_DIR} ${avatar_pack_digest_header}
    DEPENDS ${avatar_tools}/make_avatar_pack.py ${pack_file_helpers} ${avatar_vrm_files}
            ${AVATAR_VRM_DIR}/ivra.vrm ${reference_pin_stamp}
    COMMENT "Laying out the avatar pack beside dravik"
    VERBATIM)
else()
  # The fuzz tree lays out no pack; no catalog matches an empty digest.
  file(WRITE ${avatar_pack_digest_header}
    "// Written by CMake: this build lays out no avatar pack.\n#pragma once\n\n"
    "#include <string_view>\n\nnamespace client::avatar::generated {\n"
    "inline constexpr std::string_view kCatalogSha256 = \"\";\n"
    "}  // namespace client::avatar::generated\n")
endif()
list(APPEND CLIENT_SOURCES ${avatar_pack_digest_header})

# The catalog rules, a pack on disk, the permit, and the build's pack through the invoke harness;
# ctest -R avatar_pack runs them.
if(NOT VELTARO_FUZZ)
  add_executable(client_avatar_tests
    tests/avatar_catalog_test.cpp
    tests/avatar_invoke_test.cpp
    tests/avatar_pack_test.cpp
    tests/child_process.cpp
  )
  veltaro_warnings(client_avatar_tests)
  target_link_libraries(client_avatar_tests PRIVATE client GTest::gtest GTest::gmock
    GTest::gtest_main)
  target_include_directories(client_avatar_tests PRIVATE tests)
  veltaro_build_paths(client_avatar_tests
    kDravikInvokePath $<TARGET_FILE:dravik_invoke>
    kReferenceVrmRecord ${REFERENCE_VRM_RECORD}
    kClientResourceDir ${CLIENT_RESOURCE_DIR})
  add_dependencies(client_avatar_tests dravik_invoke)
  # Kept out of the resource directory, beside the other test programs.
  set_target_properties(client_avatar_tests PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/client/tests)
  gtest_discover_tests(client_avatar_tests TEST_PREFIX "avatar_pack." DISCOVERY_TIMEOUT 60)
  # The reference character read back against its rig table.
  add_test(NAME avatar_pack_reference_vrm
    COMMAND /usr/bin/python3 -B ${avatar_tools}/test_reference_vrm.py)
endif()
