// The proxy string grammar, settings assembly and DNS suffix clean-up.
#include "system/system_proxy_settings.h"

#include <algorithm>
#include <utility>

#include "common/white_space.h"
#include "types/pac_result.h"

namespace quellor {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) {
    return std::nullopt;
  }
  return text;
}

void read_piece(std::string_view raw, ManualProxySettings& manual) {
  const std::string_view piece = common::trim_white_space(raw);
  if (piece.empty()) {
    return;
  }
  std::string key;
  std::string_view value = piece;
  if (const std::size_t eq = piece.find('='); eq != std::string_view::npos) {
    key = ascii_lower(common::trim_white_space(piece.substr(0, eq)));
    value = common::trim_white_space(piece.substr(eq + 1));
  }
  // A scheme written in front of the proxy says nothing here: https= is still a plain proxy.
  if (const std::size_t scheme_end = value.find("://"); scheme_end != std::string_view::npos) {
    value.remove_prefix(scheme_end + 3);
  }
  if (value.empty()) {
    return;
  }
  if (key.empty()) {
    const ProxyEntry entry = ProxyEntry::http(with_default_port(value, 80));
    if (!manual.http) {
      manual.http = entry;
    }
    if (!manual.https) {
      manual.https = entry;
    }
  } else if (key == "http") {
    manual.http = ProxyEntry::http(with_default_port(value, 80));
  } else if (key == "https") {
    manual.https = ProxyEntry::http(with_default_port(value, 443));
  } else if (key == "socks") {
    manual.socks = ProxyEntry::socks(with_default_port(value, 1080));
  }
}

}  // namespace

std::optional<ManualProxySettings> parse_manual_proxy(std::string_view proxy,
                                                      std::optional<std::string_view> bypass) {
  ManualProxySettings manual;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= proxy.size(); ++i) {
    if (i == proxy.size() || proxy[i] == ';' || proxy[i] == ' ') {
      read_piece(proxy.substr(start, i - start), manual);
      start = i + 1;
    }
  }
  if (!manual.http && !manual.https && !manual.socks) {
    return std::nullopt;
  }
  if (bypass) {
    manual.bypass = BypassList::parse(*bypass);
  }
  return manual;
}

SystemProxySettings make_system_proxy_settings(bool auto_detect,
                                               std::optional<std::string> auto_config_url,
                                               std::optional<std::string> proxy,
                                               std::optional<std::string> bypass) {
  SystemProxySettings settings;
  settings.auto_detect = auto_detect;
  settings.auto_config_url = non_empty(std::move(auto_config_url));
  RawProxySettings raw{non_empty(std::move(proxy)), non_empty(std::move(bypass))};
  if (raw.proxy) {
    settings.manual = parse_manual_proxy(*raw.proxy, raw.bypass);
  }
  settings.raw = std::move(raw);
  return settings;
}

std::vector<std::string> clean_dns_suffixes(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string_view cleaned = common::trim_white_space(name);
    while (!cleaned.empty() && cleaned.front() == '.') {
      cleaned.remove_prefix(1);
    }
    while (!cleaned.empty() && cleaned.back() == '.') {
      cleaned.remove_suffix(1);
    }
    if (!cleaned.empty() && std::find(out.begin(), out.end(), cleaned) == out.end()) {
      out.emplace_back(cleaned);
    }
  }
  return out;
}

}  // namespace quellor
