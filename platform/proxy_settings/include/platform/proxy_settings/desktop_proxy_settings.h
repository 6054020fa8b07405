// The desktop's per-user proxy settings (GSettings org.gnome.system.proxy and its children .http,
// .https and .socks) as the desktop stores them, and a watcher that reports their changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::proxy_settings {

// The schema the desktop keeps its proxy settings in; the children are this id plus ".http",
// ".https" and ".socks".
inline constexpr std::string_view kDesktopProxySchema = "org.gnome.system.proxy";

// One protocol's proxy as stored: an empty host or port 0 mean "not set".
struct DesktopProxyServer {
  std::string host;
  std::int32_t port = 0;
  friend bool operator==(const DesktopProxyServer&, const DesktopProxyServer&) = default;
};

// The credentials stored for the http proxy (keys "use-authentication", "authentication-user" and
// "authentication-password" of the ".http" child), as stored. They are a password in clear:
// never log or show them.
struct DesktopProxyAuthentication {
  bool enabled = false;
  std::string user;
  std::string password;
  friend bool operator==(const DesktopProxyAuthentication&,
                         const DesktopProxyAuthentication&) = default;
};

// One reading of the settings. A key the installed schema lacks, or a child schema that is not
// installed, reads as empty (0 for a port, false for a flag).
struct DesktopProxySettings {
  std::string mode;  // "none", "manual", "auto", or whatever else is stored
  std::string autoconfig_url;
  std::vector<std::string> ignore_hosts;
  DesktopProxyServer http;
  DesktopProxyServer https;
  DesktopProxyServer socks;
  DesktopProxyAuthentication http_authentication;
  friend bool operator==(const DesktopProxySettings&, const DesktopProxySettings&) = default;
};

// Reads the settings of the schema (kDesktopProxySchema in production). Absent when the schema
// is not installed: it is looked up first, because creating settings for a missing schema ends
// the process. Blocking, no state; any thread.
std::optional<DesktopProxySettings> read_desktop_proxy_settings(
    std::string_view schema_id = kDesktopProxySchema);

// Calls on_change on its own thread whenever a key of the schema or of one of its children
// changes. The desktop signals per key, so one edit of several keys may give several calls.
//
// GSettings delivers change signals, and a file-based settings store refreshes itself, only on
// the main context that was current where the first settings object of the process was created.
// The watcher's thread therefore pushes a main context of its own and creates every settings
// object there; start it before anything in the process reads the settings.
class DesktopProxyWatcher {
 public:
  // Starts the thread, named thread_name, and returns once its settings objects exist (or once
  // it found the schema missing, or after 10 s at most). Never fails: a watcher whose thread
  // could not start, or whose schema is missing, simply never calls.
  static std::unique_ptr<DesktopProxyWatcher> start(
      std::string thread_name, std::function<void()> on_change,
      std::string_view schema_id = kDesktopProxySchema);

  // Stops the thread and waits for it; prompt, since the thread only waits for events.
  ~DesktopProxyWatcher();
  DesktopProxyWatcher(const DesktopProxyWatcher&) = delete;
  DesktopProxyWatcher& operator=(const DesktopProxyWatcher&) = delete;

  // Whether the thread runs and watches (false when setup failed or the schema is missing).
  bool watching() const;

 private:
  struct State;
  explicit DesktopProxyWatcher(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace platform::proxy_settings
