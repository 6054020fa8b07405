# pac (worker): the one thread that runs every PAC evaluation of the process, and its tests.
list(APPEND QUELLOR_SOURCES src/pac/pac_worker.cpp)
list(APPEND QUELLOR_TEST_SOURCES tests/pac_worker_test.cpp)
