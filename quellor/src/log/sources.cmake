# log: the record sink of the three targets quellor::resolver, quellor::types and quellor::wpad.
list(APPEND QUELLOR_TEXT_SOURCES src/log/log.cpp)
list(APPEND QUELLOR_TEST_SOURCES tests/log_test.cpp)
