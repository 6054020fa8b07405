// SystemProxyPlatform: the resolver's window onto the operating system's proxy configuration:
// the user's settings, the DHCP-advertised script URL, the DNS suffixes and a change watcher.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "system/system_proxy_settings.h"

namespace quellor {

// Called on the watcher's own thread after every change of the settings; several calls for one
// edit are possible, so it must be cheap and thread-safe (the resolver's raises a counter).
using SettingsChanged = std::function<void()>;

// The handle of a running watcher: destroying it stops the watcher's thread and waits for it.
class SettingsWatcher {
 public:
  virtual ~SettingsWatcher() = default;
};

// None of the four services logs or fails outward: what cannot be read is absent data. They keep
// no state of their own and may be called from any thread.
class SystemProxyPlatform {
 public:
  virtual ~SystemProxyPlatform() = default;

  // The current user's proxy configuration; the empty settings value when it cannot be read.
  virtual SystemProxySettings read_ie_proxy_settings() = 0;

  // The auto-configuration script URL the network advertises by DHCP: none when nothing is
  // advertised; the error is a message text for a query that itself failed.
  virtual common::Expected<std::optional<std::string>, std::string> detect_autoproxy_url() = 0;

  // The machine's DNS suffixes in order, cleaned as clean_dns_suffixes does; empty on failure.
  virtual std::vector<std::string> dns_suffixes() = 0;

  // Starts watching the settings; on_change runs on the watcher's thread for every change until
  // the handle is destroyed. Never fails and never returns null: a watcher that could not be set
  // up just never calls.
  virtual std::unique_ptr<SettingsWatcher> start_settings_watcher(SettingsChanged on_change) = 0;
};

}  // namespace quellor
