# The desktop shell under a virtual display (xvfb-run, with a session bus for the tray):
#   dravik_shell_check   the client's start-up pieces, permission check and dispatcher in the real
#                        desktop shell, serving the test pages of shell_pages/, with the test
#                        worker as its animation pack (test-only)
#   client_shell_tests   runs it and checks what the pages and the program saw; dravik without a
#                        display; the packed interface; and the window and tray handlers and
#                        dev_window_open on the headless shell
file(GLOB_RECURSE shell_check_pages CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/shell_pages/*)
veltaro_asset_table(client_shell_check_assets
  DIST ${CMAKE_CURRENT_SOURCE_DIR}/shell_pages
  FUNCTION client_test::shell_check_assets
  DEPENDS ${shell_check_pages})

add_executable(dravik_shell_check shell_check.cpp)
target_link_libraries(dravik_shell_check PRIVATE client client_shell_check_assets)
veltaro_warnings(dravik_shell_check)
add_dependencies(dravik_shell_check morvek_test_worker)
veltaro_build_paths(dravik_shell_check kTestWorkerPath $<TARGET_FILE:morvek_test_worker>)

veltaro_test(client_shell_tests shell_assets_test.cpp shell_handlers_test.cpp shell_process_test.cpp)
target_link_libraries(client_shell_tests PRIVATE client)
target_include_directories(client_shell_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
add_dependencies(client_shell_tests dravik dravik_shell_check)
veltaro_build_paths(client_shell_tests
  kDravikPath $<TARGET_FILE:dravik>
  kDravikShellCheckPath $<TARGET_FILE:dravik_shell_check>)
