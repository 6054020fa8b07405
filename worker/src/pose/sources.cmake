# pose: body and face frame layout, and the default histories built from it.
list(APPEND WORKER_SOURCES
  src/pose/default_history.cpp
)
list(APPEND WORKER_TEST_SOURCES
  tests/dispatch_default_history_test.cpp
)
