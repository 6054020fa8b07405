# system: the SystemProxyPlatform interface (the user's proxy settings, the DHCP script URL, the
# DNS suffixes, the settings watcher), its Linux implementation over platform_proxy_settings, and
# the fake the resolver's tests use.
list(APPEND QUELLOR_TEXT_SOURCES src/system/system_proxy_settings.cpp)
list(APPEND QUELLOR_SOURCES
  src/system/fake_system_proxy.cpp
  src/system/linux_system_proxy.cpp
)
list(APPEND QUELLOR_TEST_SOURCES tests/system_proxy_test.cpp)
list(APPEND QUELLOR_LINK platform_proxy_settings)
