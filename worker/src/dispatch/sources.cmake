# dispatch: the request dispatcher with its lanes, and the worker's process entry and packet loop.
list(APPEND WORKER_SOURCES
  src/dispatch/lane_table.cpp
  src/dispatch/worker_dispatcher.cpp
  src/dispatch/worker_process.cpp
)
list(APPEND WORKER_TEST_SOURCES
  tests/dispatch_lane_test.cpp
  tests/dispatch_dispatcher_test.cpp
  tests/dispatch_scenario_test.cpp
  tests/dispatch_stream_test.cpp
  tests/process_worker_test.cpp
)
