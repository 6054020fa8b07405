# types: proxy entries, lists, errors and auto-configuration outcomes, the PAC answer reader, and
# the IP-literal helper every other topic uses.
list(APPEND QUELLOR_TEXT_SOURCES
  src/types/ip_address.cpp
  src/types/pac_result.cpp
  src/types/proxy_credentials.cpp
  src/types/proxy_error.cpp
)
list(APPEND QUELLOR_SOURCES src/types/invalid_url.cpp src/types/url_for_pac_script.cpp)
list(APPEND QUELLOR_TEST_SOURCES
  tests/types_pac_result_test.cpp
  tests/types_text_test.cpp
  tests/types_values_test.cpp
)
