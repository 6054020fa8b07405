// Reading the proxy environment variables into EnvProxySettings.
#include "env/env_proxy_settings.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/white_space.h"
#include "types/pac_result.h"

namespace quellor {
namespace {

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool is_socks_scheme(std::string_view scheme) {
  return scheme == "socks" || scheme == "socks4" || scheme == "socks4a" || scheme == "socks5" ||
         scheme == "socks5h";
}

std::optional<ProxyEntry> entry_for(std::string_view value) {
  const std::string_view trimmed = common::trim_white_space(value);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  std::string scheme = "http";
  std::string_view rest = trimmed;
  if (const std::size_t mark = trimmed.find("://"); mark != std::string_view::npos) {
    scheme = ascii_lowered(trimmed.substr(0, mark));
    rest = trimmed.substr(mark + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) {
    return std::nullopt;
  }
  if (scheme == "https") {
    return ProxyEntry::http("https://" + with_default_port(authority, 443));
  }
  if (is_socks_scheme(scheme)) {
    return ProxyEntry::socks(with_default_port(authority, 1080));
  }
  return ProxyEntry::http(with_default_port(authority, 80));
}

EnvVarRecord record_of(const EnvironmentBlock& environment, std::string_view name) {
  return EnvVarRecord{find_env_variable(environment, name), std::nullopt};
}

}  // namespace

ParsedProxyValue parse_proxy_value(EnvVarRecord record) {
  record.error.reset();
  if (!record.variable) {
    return {std::nullopt, std::move(record)};
  }
  std::optional<ProxyEntry> entry = entry_for(record.variable->value);
  if (!entry) {
    record.error = std::string(kEnvProxyValueRejected);
  }
  return {std::move(entry), std::move(record)};
}

EnvProxySettings EnvProxySettings::from_environment(const EnvironmentBlock& environment) {
  EnvProxySettings settings;
  ParsedProxyValue http = parse_proxy_value(record_of(environment, "http_proxy"));
  ParsedProxyValue https = parse_proxy_value(record_of(environment, "https_proxy"));
  ParsedProxyValue all = parse_proxy_value(record_of(environment, "all_proxy"));
  settings.http = std::move(http.entry);
  settings.http_record = std::move(http.record);
  settings.https = std::move(https.entry);
  settings.https_record = std::move(https.record);
  settings.all = std::move(all.entry);
  settings.all_record = std::move(all.record);
  settings.no_proxy_record = record_of(environment, "no_proxy");
  if (settings.no_proxy_record.variable) {
    // Untrimmed: the bypass parser trims each entry itself.
    settings.no_proxy = BypassList::parse(settings.no_proxy_record.variable->value);
  }
  return settings;
}

EnvProxySettings EnvProxySettings::from_env() {
  return from_environment(snapshot_environment());
}

}  // namespace quellor
