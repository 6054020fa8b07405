// EnvProxySettings: the proxy environment variables (http_proxy, https_proxy, all_proxy,
// no_proxy), read once, and the answer they give for one URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bypass/bypass_list.h"
#include "common/parsed_url.h"
#include "env/environment_block.h"
#include "types/proxy_entry.h"

namespace quellor {

// The one reason a proxy variable's value is refused.
inline constexpr std::string_view kEnvProxyValueRejected = "proxy value is empty or has no host";

// What was found for one variable, kept for the settings report.
struct EnvVarRecord {
  // Name as written in the environment, value untrimmed; absent when there is no such variable.
  std::optional<EnvVariable> variable;
  // Set to kEnvProxyValueRejected when the value was refused; never set for no_proxy.
  std::optional<std::string> error;
  friend bool operator==(const EnvVarRecord&, const EnvVarRecord&) = default;
};

// A proxy variable turned into an entry, or into the refusal recorded beside it.
struct ParsedProxyValue {
  std::optional<ProxyEntry> entry;
  EnvVarRecord record;
  friend bool operator==(const ParsedProxyValue&, const ParsedProxyValue&) = default;
};

struct EnvProxySettings {
  // Absent both when the variable is absent and when its value was refused; the records tell the
  // two apart.
  std::optional<ProxyEntry> http;
  std::optional<ProxyEntry> https;
  std::optional<ProxyEntry> all;
  // Empty (matching nothing) when no_proxy is absent.
  BypassList no_proxy;
  EnvVarRecord http_record;
  EnvVarRecord https_record;
  EnvVarRecord all_record;
  EnvVarRecord no_proxy_record;

  // Reads the process environment once. Never fails; later changes of the environment are not
  // seen by the settings it returns.
  static EnvProxySettings from_env();
  // The same from a given environment, looked up in the order http_proxy, https_proxy,
  // all_proxy, no_proxy.
  static EnvProxySettings from_environment(const EnvironmentBlock& environment);

  friend bool operator==(const EnvProxySettings&, const EnvProxySettings&) = default;
};

// Turns the record of a found (or absent) http_proxy, https_proxy or all_proxy into an entry:
// white space trimmed, scheme "http" unless one is written before "://", user information and
// anything from the first "/", "?" or "#" dropped, a missing port completed with the scheme's
// default. "https" gives a TLS proxy "https://host:port" (443); "socks", "socks4", "socks4a",
// "socks5" and "socks5h" a SOCKS proxy (1080); every other scheme an HTTP proxy (80). An empty
// host and port refuses the value. The returned record keeps the variable and carries the error.
ParsedProxyValue parse_proxy_value(EnvVarRecord record);

// The environment's answer for a URL: the proxy for its scheme (http and ws take http_proxy,
// https and wss take https_proxy, everything else and a missing one all_proxy), or DIRECT when
// no_proxy matches the host and port. None when no proxy applies or the URL has no host: the
// environment then does not decide, and no_proxy alone never does.
std::optional<ProxyList> env_proxy_for(const EnvProxySettings& settings,
                                       const common::ParsedUrl& url);

}  // namespace quellor
