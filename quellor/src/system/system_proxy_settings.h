// SystemProxySettings: one reading of the current user's desktop proxy configuration, the proxy
// string grammar that builds its manual section, and the clean-up of DNS suffix names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bypass/bypass_list.h"
#include "types/proxy_entry.h"

namespace quellor {

// The proxy and bypass strings as read, for reports; each absent when missing or empty.
struct RawProxySettings {
  std::optional<std::string> proxy;
  std::optional<std::string> bypass;
  friend bool operator==(const RawProxySettings&, const RawProxySettings&) = default;
};

struct ManualProxySettings {
  std::optional<ProxyEntry> http;   // for http and ws URLs
  std::optional<ProxyEntry> https;  // for https and wss URLs (a plain HTTP proxy, never TLS)
  std::optional<ProxyEntry> socks;  // for every URL whose own scheme has no entry
  BypassList bypass;                // empty when there is no bypass string
  friend bool operator==(const ManualProxySettings&, const ManualProxySettings&) = default;
};

// A plain value, cloned whole into the resolver's snapshot and reports. The default value is the
// empty settings value: used when nothing can be read.
struct SystemProxySettings {
  bool auto_detect = false;
  std::optional<std::string> auto_config_url;  // absent when unset or empty
  // Absent when there is no proxy string or it names no usable proxy.
  std::optional<ManualProxySettings> manual;
  // Present whenever the configuration could be read (its fields may then both be absent).
  std::optional<RawProxySettings> raw;
  friend bool operator==(const SystemProxySettings&, const SystemProxySettings&) = default;
};

// The manual section a proxy string names, with the bypass string's list. The string is split
// at every ";" and every blank (U+0020); each piece is trimmed and read as "key=value" or a bare
// value; a "scheme://" in front of the value is dropped. Keys (ASCII case-insensitive): "http"
// (default port 80), "https" (443), "socks" (1080, a SOCKS entry) replace earlier values; a bare
// value (port 80) fills http and https where they are still empty and never overrides; any other
// key, and an empty value, are ignored. Absent, with the bypass list discarded, when no slot was
// filled.
std::optional<ManualProxySettings> parse_manual_proxy(std::string_view proxy,
                                                      std::optional<std::string_view> bypass);

// Settings from the four values a platform reads: empty texts count as absent; the manual
// section is built from the proxy string when there is one (a bypass string alone gives none,
// though the raw record keeps it).
SystemProxySettings make_system_proxy_settings(bool auto_detect,
                                               std::optional<std::string> auto_config_url,
                                               std::optional<std::string> proxy,
                                               std::optional<std::string> bypass);

// DNS suffix names as discovery uses them: each trimmed of white space, then of every "." at
// both ends; empty names dropped; a name byte-equal to an earlier one dropped (letter case
// counts), so the first occurrence keeps its place.
std::vector<std::string> clean_dns_suffixes(const std::vector<std::string>& names);

}  // namespace quellor
