# bypass: bypass lists (no_proxy, the desktop's ignored hosts) and their matching.
list(APPEND QUELLOR_TEXT_SOURCES src/bypass/bypass_list.cpp)
list(APPEND QUELLOR_TEST_SOURCES tests/bypass_list_test.cpp)
