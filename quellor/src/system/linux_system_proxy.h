// The Linux SystemProxyPlatform: the desktop's proxy settings (GSettings), no DHCP source, and
// the DNS suffixes of /etc/resolv.conf.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proxy_settings/desktop_proxy_settings.h"
#include "system/system_proxy_platform.h"

namespace quellor {

struct LinuxSystemProxyOptions {
  std::string resolv_conf_path = "/etc/resolv.conf";
  std::string schema_id = std::string(platform::proxy_settings::kDesktopProxySchema);
};

class LinuxSystemProxyPlatform final : public SystemProxyPlatform {
 public:
  explicit LinuxSystemProxyPlatform(LinuxSystemProxyOptions options = {});

  // The desktop's settings mapped by system_proxy_settings_from_desktop.
  SystemProxySettings read_ie_proxy_settings() override;
  // Linux has no DHCP-advertised script URL: always none, never an error (an error would fail
  // the system-proxy check of every direct connection).
  common::Expected<std::optional<std::string>, std::string> detect_autoproxy_url() override;
  // From the resolv.conf file; empty when it cannot be read.
  std::vector<std::string> dns_suffixes() override;
  // The thread "quellor-watch". The desktop's settings refresh only on the main context of the
  // first settings object the process creates, so start the watcher before the first read.
  std::unique_ptr<SettingsWatcher> start_settings_watcher(SettingsChanged on_change) override;

 private:
  LinuxSystemProxyOptions options_;
  std::mutex warned_mu_;
  // The rejected host last warned about, by protocol: a host is warned about once, not at every
  // reading, and again only after it changed.
  std::map<std::string, std::string> warned_;
};

// A desktop proxy host that cannot stand in the proxy string, so its protocol counts as not set.
struct RejectedProxyHost {
  std::string protocol;  // "http", "https" or "socks"
  // The host as set, with anything up to its last "@" (a user name and password) shown as
  // "***".
  std::string host;
  friend bool operator==(const RejectedProxyHost&, const RejectedProxyHost&) = default;
};

// The desktop's fields as the system's settings. Mode "auto" with a URL: that auto-configuration
// URL; "auto" without one: auto-detection. Mode "manual": the proxy string "key=host:port" for
// each of http, https and socks with a host and a port in 1..65535, joined by ";", and the
// ignored hosts joined by ";" as the bypass string, both read by the proxy string grammar. A host
// is trimmed and must be non-blank; an IPv6 address is written in brackets (it may also be given
// in them), and any other host holding white space, ";", "=", "," or ":" would be split or
// misread by the grammar, so its protocol counts as not set and is added to `rejected` when
// given. In manual mode with authentication on and a user name, the http entry becomes the proxy
// URL "http://user:password@host:port" (both percent-encoded), and so does the https entry when
// it names the same host and port; the raw proxy string never holds them. Any other mode: no
// auto-detection, URL or manual section, with an empty raw record. No settings (no schema): the
// empty settings value.
SystemProxySettings system_proxy_settings_from_desktop(
    const std::optional<platform::proxy_settings::DesktopProxySettings>& desktop,
    std::vector<RejectedProxyHost>* rejected = nullptr);

// The names of every "search" and "domain" line of a resolv.conf text, in file order, with
// bytes that are not UTF-8 replaced by U+FFFD, cleaned by clean_dns_suffixes.
std::vector<std::string> dns_suffixes_from_resolv_conf(std::string_view text);

}  // namespace quellor
