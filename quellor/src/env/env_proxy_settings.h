// EnvProxySettings: the proxy environment variables (http_proxy, https_proxy, all_proxy,
// no_proxy), read once, and the answer they give for one URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bypass/bypass_list.h"
#include "common/parsed_url.h"
#include "env/environment_block.h"
#include "common/error.h"
#include "types/proxy_entry.h"
#include "types/proxy_error.h"

namespace quellor {

// The reasons a proxy variable's value is refused: nothing to reach, or user information that
// does not percent-decode to UTF-8 text (it could never be sent to the proxy).
inline constexpr std::string_view kEnvProxyValueRejected = "proxy value is empty or has no host";
inline constexpr std::string_view kEnvProxyCredentialsRejected =
    "proxy user name or password is not percent-encoded UTF-8";

// What was found for one variable, kept for the settings report.
struct EnvVarRecord {
  // Name as written in the environment, value untrimmed; absent when there is no such variable.
  std::optional<EnvVariable> variable;
  // The reason the value was refused (kEnvProxyValueRejected or kEnvProxyCredentialsRejected);
  // never set for no_proxy. The value itself may hold a password: show the name, never it.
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
// white space trimmed, scheme "http" unless one is written before "://", anything from the first
// "/", "?" or "#" dropped, a missing port completed with the scheme's default. "https" gives a
// TLS proxy "https://host:port" (443); "socks", "socks4", "socks4a", "socks5" and "socks5h" a
// SOCKS proxy "host:port" (1080); every other scheme an HTTP proxy "host:port" (80). User
// information (up to the authority's last "@": a user name, then ":" and a password) with a
// non-empty user name makes the entry a proxy URL that carries it, re-encoded:
// "http://user:pw@host:port", "https://user:pw@host:port" or "socks5h://user:pw@host:port". An
// empty host and port, or user information that does not percent-decode to UTF-8, refuses the
// value. The returned record keeps the variable and carries the refusal.
ParsedProxyValue parse_proxy_value(EnvVarRecord record);

// Whether a proxy variable counts as set: it exists and its value is not blank. A blank one (the
// usual way to switch a proxy off) counts as unset; any other value, accepted or refused, governs
// the URLs of its scheme.
bool env_proxy_variable_set(const EnvVarRecord& record);

// The environment's answer for a URL. The governing variable is the one for its scheme (http and
// ws: http_proxy, https and wss: https_proxy) when set, else all_proxy when set. Its proxy, or
// DIRECT when no_proxy matches the host and port. A governing variable whose value was refused
// fails the URL (ProxyError::Configuration naming the variable, never its value): a setting the
// user made must never turn silently into a direct connection or another variable's proxy. None
// when no variable governs or the URL has no host: the environment then does not decide, and
// no_proxy alone never does.
common::Expected<std::optional<ProxyList>, ProxyError> env_proxy_for(
    const EnvProxySettings& settings, const common::ParsedUrl& url);

}  // namespace quellor
