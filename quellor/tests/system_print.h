// Readable test failure messages for the system proxy settings.
#pragma once

#include <optional>
#include <ostream>

#include "print.h"
#include "system/system_proxy_settings.h"

namespace quellor {

// Readable failures: the manual slots and the raw strings (bypass lists compare by value).
inline void PrintTo(const ManualProxySettings& manual, std::ostream* os) {
  const auto slot = [os](const char* name, const std::optional<ProxyEntry>& entry) {
    *os << name << "=";
    if (entry) {
      PrintTo(*entry, os);
    } else {
      *os << "-";
    }
    *os << " ";
  };
  slot("http", manual.http);
  slot("https", manual.https);
  slot("socks", manual.socks);
  *os << "bypass rules=" << manual.bypass.rules().size();
}

inline void PrintTo(const SystemProxySettings& settings, std::ostream* os) {
  *os << "{auto_detect=" << settings.auto_detect
      << " url=" << settings.auto_config_url.value_or("-") << " manual=";
  if (settings.manual) {
    *os << "{";
    PrintTo(*settings.manual, os);
    *os << "}";
  } else {
    *os << "-";
  }
  if (settings.raw) {
    *os << " raw={" << settings.raw->proxy.value_or("-") << " | "
        << settings.raw->bypass.value_or("-") << "}";
  } else {
    *os << " raw=-";
  }
  *os << "}";
}

}  // namespace quellor
