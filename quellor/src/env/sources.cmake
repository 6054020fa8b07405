# env: the proxy environment variables and the answer they give for one URL.
list(APPEND QUELLOR_TEXT_SOURCES
  src/env/env_proxy_settings.cpp
  src/env/environment_block.cpp
)
list(APPEND QUELLOR_SOURCES src/env/env_proxy_for.cpp)
list(APPEND QUELLOR_TEST_SOURCES
  tests/env_proxy_settings_test.cpp
  tests/env_process_environment_test.cpp
)
