// The environment's answer for one URL.
#include <cstdint>

#include "common/white_space.h"
#include "env/env_proxy_settings.h"

namespace quellor {

bool env_proxy_variable_set(const EnvVarRecord& record) {
  return record.variable && !common::trim_white_space(record.variable->value).empty();
}

common::Expected<std::optional<ProxyList>, ProxyError> env_proxy_for(
    const EnvProxySettings& settings, const common::ParsedUrl& url) {
  const std::string_view scheme = url.scheme();
  // Both pointers aim into `settings` and are set together, so either both stay null or both point
  // at the governing variable's entry and record.
  const std::optional<ProxyEntry>* candidate = nullptr;
  const EnvVarRecord* record = nullptr;
  // A blank variable counts as unset, so `http_proxy="  "` with all_proxy set sends an http URL
  // through all_proxy's proxy; schemes such as ftp only ever reach all_proxy.
  if ((scheme == "http" || scheme == "ws") && env_proxy_variable_set(settings.http_record)) {
    candidate = &settings.http;
    record = &settings.http_record;
  } else if ((scheme == "https" || scheme == "wss") &&
             env_proxy_variable_set(settings.https_record)) {
    candidate = &settings.https;
    record = &settings.https_record;
  } else if (env_proxy_variable_set(settings.all_record)) {
    candidate = &settings.all;
    record = &settings.all_record;
  }
  if (candidate == nullptr || !url.has_host()) {
    return std::optional<ProxyList>();
  }
  // The explicit port, else 80 for http and ws, 443 for https and wss, 21 for ftp, else 0.
  const std::uint16_t port = url.port_or_known_default().value_or(0);
  // The bypass check comes before the refusal check, so a host matched by no_proxy connects
  // directly even when its governing value was refused.
  if (settings.no_proxy.matches(url.host(), port)) {
    return std::optional<ProxyList>(ProxyList{ProxyEntry::direct()});
  }
  // `record->variable` is present here because the variable counted as set, and the error text
  // names the variable but never its value.
  if (!*candidate) {
    return common::fail(ProxyError::configuration(record->variable->name + ": " +
                                                  record->error.value_or("refused")));
  }
  return std::optional<ProxyList>(ProxyList{**candidate});
}

}  // namespace quellor
