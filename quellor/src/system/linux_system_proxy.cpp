// The Linux SystemProxyPlatform: mapping the desktop's settings and reading resolv.conf.
#include "system/linux_system_proxy.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "log/log.h"
#include "types/ip_address.h"
#include "types/proxy_credentials.h"
#include "common/text_units.h"
#include "common/white_space.h"

namespace quellor {

namespace {

using platform::proxy_settings::DesktopProxyServer;
using platform::proxy_settings::DesktopProxySettings;
using platform::proxy_settings::DesktopProxyWatcher;

// resolv.conf is a few lines; anything much larger is not one worth reading whole.
constexpr std::size_t kResolvConfLimit = 1 << 20;

class LinuxSettingsWatcher final : public SettingsWatcher {
 public:
  explicit LinuxSettingsWatcher(std::unique_ptr<DesktopProxyWatcher> watcher)
      : watcher_(std::move(watcher)) {}

 private:
  std::unique_ptr<DesktopProxyWatcher> watcher_;
};

bool is_ipv6(std::string_view text) {
  const std::optional<IpAddress> address = parse_ip_address(text);
  return address && address->family == IpAddress::Family::V6;
}

// The host as it stands in the proxy string: an IPv6 address in brackets, any other host as it
// is. Nothing for a host the grammar would split (white space, ";") or misread ("=" starts a
// key, "," and ":" a port).
std::optional<std::string> proxy_string_host(std::string_view host) {
  if (is_ipv6(host)) {
    return "[" + std::string(host) + "]";
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      is_ipv6(host.substr(1, host.size() - 2))) {
    return std::string(host);
  }
  if (common::find_white_space(host).length != 0 || host.find_first_of(";=,:") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::string(host);
}

std::string without_credentials(std::string_view host) {
  const std::size_t at = host.rfind('@');
  return at == std::string_view::npos ? std::string(host) : "***" + std::string(host.substr(at));
}

// "key=host:port", or nothing when the server is not set or its host is rejected.
std::optional<std::string> proxy_piece(std::string_view key, const DesktopProxyServer& server,
                                       std::vector<RejectedProxyHost>* rejected) {
  const std::string_view host = common::trim_white_space(server.host);
  if (host.empty() || server.port <= 0 || server.port > 65535) {
    return std::nullopt;
  }
  const std::optional<std::string> written = proxy_string_host(host);
  if (!written) {
    if (rejected != nullptr) {
      rejected->push_back({std::string(key), without_credentials(host)});
    }
    return std::nullopt;
  }
  return std::string(key) + "=" + *written + ":" + std::to_string(server.port);
}

bool same_server(const DesktopProxyServer& a, const DesktopProxyServer& b) {
  return common::trim_white_space(a.host) == common::trim_white_space(b.host) && a.port == b.port;
}

// The desktop keeps one user name and password, for the http proxy; the https proxy shares them
// only when it is that same proxy (the desktop offers no credentials for a separate one). They go
// into the entries as proxy URLs, after the proxy string was read, so that the raw proxy string
// of reports never holds them.
void add_http_credentials(const DesktopProxySettings& desktop, SystemProxySettings& settings) {
  const platform::proxy_settings::DesktopProxyAuthentication& authentication =
      desktop.http_authentication;
  if (!authentication.enabled || authentication.user.empty() || !settings.manual) {
    return;
  }
  const ProxyCredentials credentials{authentication.user, authentication.password};
  ManualProxySettings& manual = *settings.manual;
  if (manual.http) {
    manual.http = ProxyEntry::http(
        proxy_url_with_credentials("http", credentials, manual.http->address()));
  }
  if (manual.https && same_server(desktop.https, desktop.http)) {
    manual.https = ProxyEntry::http(
        proxy_url_with_credentials("http", credentials, manual.https->address()));
  }
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (&item != &items.front()) {
      out.push_back(';');
    }
    out.append(item);
  }
  return out;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// The words after a line's keyword, when the line starts with the keyword and a blank (the C
// library's own rule: no leading blanks, so "#" and ";" comment lines never match).
std::optional<std::vector<std::string_view>> keyword_words(std::string_view line,
                                                           std::string_view keyword) {
  if (line.size() <= keyword.size() || line.substr(0, keyword.size()) != keyword ||
      (line[keyword.size()] != ' ' && line[keyword.size()] != '\t')) {
    return std::nullopt;
  }
  std::vector<std::string_view> out;
  std::size_t i = keyword.size();
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) {
      ++i;
    }
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) {
      ++i;
    }
    if (i > start) {
      out.push_back(line.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

SystemProxySettings system_proxy_settings_from_desktop(
    const std::optional<DesktopProxySettings>& desktop, std::vector<RejectedProxyHost>* rejected) {
  if (!desktop) {
    return {};
  }
  if (desktop->mode == "auto") {
    const bool has_url = !desktop->autoconfig_url.empty();
    return make_system_proxy_settings(
        !has_url, has_url ? std::optional(desktop->autoconfig_url) : std::nullopt, std::nullopt,
        std::nullopt);
  }
  if (desktop->mode == "manual") {
    std::vector<std::string> pieces;
    for (const auto& [key, server] :
         {std::pair{"http", &desktop->http}, std::pair{"https", &desktop->https},
          std::pair{"socks", &desktop->socks}}) {
      if (auto piece = proxy_piece(key, *server, rejected)) {
        pieces.push_back(std::move(*piece));
      }
    }
    SystemProxySettings settings = make_system_proxy_settings(false, std::nullopt, join(pieces),
                                                              join(desktop->ignore_hosts));
    add_http_credentials(*desktop, settings);
    return settings;
  }
  return make_system_proxy_settings(false, std::nullopt, std::nullopt, std::nullopt);
}

std::vector<std::string> dns_suffixes_from_resolv_conf(std::string_view text) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    auto found = keyword_words(line, "search");
    if (!found) {
      found = keyword_words(line, "domain");
    }
    for (std::string_view word : found.value_or(std::vector<std::string_view>{})) {
      names.push_back(common::replace_invalid_utf8(word));
    }
  }
  return clean_dns_suffixes(names);
}

LinuxSystemProxyPlatform::LinuxSystemProxyPlatform(LinuxSystemProxyOptions options)
    : options_(std::move(options)) {}

SystemProxySettings LinuxSystemProxyPlatform::read_ie_proxy_settings() {
  std::vector<RejectedProxyHost> rejected;
  SystemProxySettings settings = system_proxy_settings_from_desktop(
      platform::proxy_settings::read_desktop_proxy_settings(options_.schema_id), &rejected);
  std::lock_guard lock(warned_mu_);
  std::erase_if(warned_, [&](const auto& entry) {
    return std::none_of(rejected.begin(), rejected.end(), [&](const RejectedProxyHost& host) {
      return host.protocol == entry.first;
    });
  });
  for (RejectedProxyHost& host : rejected) {
    std::string& last = warned_[host.protocol];
    if (last != host.host) {
      log::warning(log::Target::Resolver, "desktop proxy settings: the " + host.protocol +
                                              " host \"" + host.host +
                                              "\" is not a host name or IP address; ignored");
      last = std::move(host.host);
    }
  }
  return settings;
}

common::Expected<std::optional<std::string>, std::string>
LinuxSystemProxyPlatform::detect_autoproxy_url() {
  return std::optional<std::string>();
}

std::vector<std::string> LinuxSystemProxyPlatform::dns_suffixes() {
  std::ifstream in(options_.resolv_conf_path, std::ios::binary);
  if (!in) {
    return {};
  }
  std::string text;
  text.resize(kResolvConfLimit);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) {
    return {};
  }
  return dns_suffixes_from_resolv_conf(text);
}

std::unique_ptr<SettingsWatcher> LinuxSystemProxyPlatform::start_settings_watcher(
    SettingsChanged on_change) {
  return std::make_unique<LinuxSettingsWatcher>(
      DesktopProxyWatcher::start("quellor-watch", std::move(on_change), options_.schema_id));
}

}  // namespace quellor
