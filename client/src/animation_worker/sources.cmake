# animation_worker: the worker process's supervision (one worker slot, the stale-worker list), the
# pipe thread, the requests with their checks and deadlines, the worker client loop, and the
# asynchronous bridge that runs each worker session on its own owner thread.
list(APPEND CLIENT_SOURCES
  src/animation_worker/async_worker_session.cpp
  src/animation_worker/worker_client_loop.cpp
  src/animation_worker/worker_pipe_thread.cpp
  src/animation_worker/worker_requests.cpp
  src/animation_worker/worker_supervision.cpp
)
list(APPEND CLIENT_LINK platform_process)

# The tests drive the test worker (worker/test_worker, never part of the pack) and the real morvek
# in the pack the build lays out beside dravik.
if(NOT VELTARO_FUZZ AND TARGET morvek_test_worker)
  veltaro_test(client_worker_tests
    tests/animation_worker_async_test.cpp
    tests/animation_worker_loop_test.cpp
    tests/animation_worker_requests_test.cpp
    tests/animation_worker_supervision_test.cpp
  )
  target_link_libraries(client_worker_tests PRIVATE client platform_process_test_support)
  target_include_directories(client_worker_tests PRIVATE tests)
  add_dependencies(client_worker_tests morvek_test_worker)
  veltaro_build_paths(client_worker_tests
    kTestWorkerPath $<TARGET_FILE:morvek_test_worker>
    kClientResourceDir ${CLIENT_RESOURCE_DIR})
  set_target_properties(client_worker_tests PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/client/tests)
endif()
