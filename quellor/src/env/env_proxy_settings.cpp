// Reading the proxy environment variables into EnvProxySettings.
#include "env/env_proxy_settings.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "common/percent_decode.h"
#include "common/white_space.h"
#include "types/pac_result.h"
#include "types/proxy_credentials.h"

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

// The value's entry, or the reason it is refused.
struct ValueReading {
  std::optional<ProxyEntry> entry;
  std::string_view refusal;
};

ValueReading read_value(std::string_view value) {
  const std::string_view trimmed = common::trim_white_space(value);
  if (trimmed.empty()) {
    return {std::nullopt, kEnvProxyValueRejected};
  }
  std::string scheme = "http";
  std::string_view rest = trimmed;
  if (const std::size_t mark = trimmed.find("://"); mark != std::string_view::npos) {
    scheme = ascii_lowered(trimmed.substr(0, mark));
    rest = trimmed.substr(mark + 3);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view user_information;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    user_information = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) {
    return {std::nullopt, kEnvProxyValueRejected};
  }
  // The user name runs to the first ":" and the password after it, both percent-encoded as in
  // any URL. They are decoded here so that a value that cannot reach the proxy is refused now,
  // and written again in one encoding the transport decodes.
  ProxyCredentials credentials;
  if (!user_information.empty()) {
    const std::size_t colon = user_information.find(':');
    std::optional<std::string> user = common::percent_decode(user_information.substr(0, colon));
    std::optional<std::string> password =
        colon == std::string_view::npos
            ? std::optional<std::string>("")
            : common::percent_decode(user_information.substr(colon + 1));
    if (!user || !password) {
      return {std::nullopt, kEnvProxyCredentialsRejected};
    }
    credentials = ProxyCredentials{std::move(*user), std::move(*password)};
  }
  // Without a user name the proxy gets no credentials, and the entry keeps its plain form.
  const bool authenticated = !credentials.user.empty();
  if (scheme == "https") {
    const std::string address = with_default_port(authority, 443);
    return {ProxyEntry::http(authenticated
                                 ? proxy_url_with_credentials("https", credentials, address)
                                 : "https://" + address),
            {}};
  }
  if (is_socks_scheme(scheme)) {
    // Every SOCKS scheme is spoken as SOCKS5, with the proxy resolving the target's name.
    const std::string address = with_default_port(authority, 1080);
    return {ProxyEntry::socks(authenticated
                                  ? proxy_url_with_credentials("socks5h", credentials, address)
                                  : address),
            {}};
  }
  const std::string address = with_default_port(authority, 80);
  return {ProxyEntry::http(authenticated ? proxy_url_with_credentials("http", credentials, address)
                                         : address),
          {}};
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
  ValueReading reading = read_value(record.variable->value);
  if (!reading.entry) {
    record.error = std::string(reading.refusal);
  }
  return {std::move(reading.entry), std::move(record)};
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
