// ProxyResolver: through which proxy, if any, a connection to a URL must go, from the environment,
// the system's proxy settings, auto-detected and configured PAC scripts and the manual proxy, with
// the caches that keep repeated lookups cheap and the worker that serves asynchronous callers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/clock.h"
#include "common/parsed_url.h"
#include "env/env_proxy_settings.h"
#include "kit/asio.h"
#include "pac/pac_worker.h"
#include "resolver/resolver_options.h"
#include "resolver/resolver_services.h"
#include "resolver/resolver_worker.h"
#include "resolver/system_proxy_report.h"
#include "system/system_proxy_platform.h"
#include "system/system_proxy_settings.h"
#include "types/proxy_entry.h"
#include "types/proxy_error.h"

namespace quellor {

// The key of the last-result cache and of the in-flight table: the URL's text without fragment,
// user name and password.
std::string result_cache_key(const common::ParsedUrl& url);

// Every cache except the local address carries the settings generation it was filled under (the
// counter the settings watcher raises on each change of the system settings) and is not used once
// the generation has moved on. Each cache has its own lock and no code holds two of them; an
// exception that leaves a lock's holder releases the lock and leaves that cache as it stood
// before, for the next caller to use. resolve, cached, system_settings and evaluate_script may be
// called from any number of threads at once.
class ProxyResolver : public std::enable_shared_from_this<ProxyResolver> {
  struct Passkey {};

 public:
  // Reads the environment, starts the settings watcher and returns the shared resolver with empty
  // caches. Never fails: a watcher that cannot run leaves the generation at 0, and only the
  // lifetimes bound the caches.
  static std::shared_ptr<ProxyResolver> create(ResolverOptions options = {},
                                               ResolverServices services = {});

  ProxyResolver(Passkey, ResolverOptions options, ResolverServices services);
  ~ProxyResolver();
  ProxyResolver(const ProxyResolver&) = delete;
  ProxyResolver& operator=(const ProxyResolver&) = delete;

  // Blocking. Tries, in order: the last-result cache, the environment, auto-detection (DHCP, then
  // WPAD) and its script, the configured auto-configuration URL and its script, the manual proxy
  // with its bypass list, DIRECT; a failing auto-configuration source only moves on to the next.
  // Never an empty list. The errors: InvalidUrl, for a URL without a host, whose text then has
  // any password masked; Configuration, when the proxy variable that governs the URL was refused.
  // Exceptions of the services it calls pass through.
  common::Expected<ProxyList, ProxyError> resolve(const common::ParsedUrl& url);

  // The last-result cache's answer, if it has a current one; takes only that cache's lock.
  std::optional<ProxyList> cached(const common::ParsedUrl& url);

  // The current settings generation.
  std::uint64_t generation() const;

  // Blocking. What the system side offers: the settings, the environment records, and fresh
  // attempts at the DHCP script, WPAD discovery and the configured URL's script (no cache but the
  // settings snapshot is read or written).
  SystemProxyReport system_settings();

  // Blocking. Evaluates the script for the URL on the PAC worker with the resolver's evaluation
  // settings and local address; the answer as it comes, an empty list included.
  common::Expected<ProxyList, ProxyError> evaluate_script(std::string script,
                                                          const common::ParsedUrl& url);

  // The asynchronous lookup: a URL without a host fails at once, a cached answer returns without
  // a thread hop, anything else is resolved on the worker thread "quellor" (started on first use)
  // and shared by every concurrent lookup of the same key and generation. The resolver must exist
  // when the lookup starts; the lookup may be abandoned at any await point.
  kit::Task<common::Expected<ProxyList, ProxyError>> resolve_async(common::ParsedUrl url);

  const ResolverOptions& options() const { return options_; }

 private:
  using TimePoint = common::MonotonicClock::time_point;

  struct SettingsSnapshot {
    SystemProxySettings settings;
    TimePoint taken_at;
    std::uint64_t generation = 0;
  };
  struct ResultEntry {
    ProxyList list;
    TimePoint inserted_at;
    std::uint64_t generation = 0;
  };
  struct ConfiguredScript {
    std::string url;
    TimePoint fetched_at;
    std::uint64_t generation = 0;
    PacScript script;  // null: the download failed
  };
  struct DetectedScript {
    PacScript script;  // null: auto-detection found nothing
    std::uint64_t generation = 0;
    TimePoint fetched_at;
  };
  struct LocalAddress {
    TimePoint taken_at;
    std::optional<std::string> address;
  };

  // Steps 4 to 8 of a resolution, after the cache missed. Fails only when a proxy variable that
  // governs the URL was refused.
  common::Expected<ProxyList, ProxyError> decide(const common::ParsedUrl& url);
  SystemProxySettings settings_snapshot();
  PacScript auto_detected_script();
  PacScript configured_script(const std::string& url);
  std::optional<ProxyList> evaluate_with_fallback(const PacScript& script,
                                                  const common::ParsedUrl& url);
  common::Expected<ProxyList, ProxyError> evaluate(const PacScript& script,
                                                   const common::ParsedUrl& url);
  const PacEvalConfig& pac_eval_config();
  std::optional<std::string> local_address();
  bool result_cache_enabled() const;
  void store_result(const common::ParsedUrl& url, const ProxyList& list, std::uint64_t g0);
  AutoConfigOutcome download_checked(const std::string& url, std::chrono::nanoseconds limit);
  const common::Expected<ResolverWorkerHandle, std::string>& worker();

  const EnvProxySettings environment_;
  const ResolverOptions options_;
  const std::shared_ptr<std::atomic<std::uint64_t>> generation_;
  const ResolverServices services_;

  std::mutex settings_mu_;
  std::optional<SettingsSnapshot> settings_cache_;

  std::mutex result_mu_;
  std::unordered_map<std::string, ResultEntry> result_cache_;

  std::once_flag pac_eval_once_;
  PacEvalConfig pac_eval_config_;

  std::mutex auto_config_url_mu_;
  std::optional<ConfiguredScript> auto_config_url_cache_;

  std::mutex auto_detect_mu_;
  std::optional<DetectedScript> auto_detect_cache_;

  std::mutex local_address_mu_;
  std::optional<LocalAddress> local_address_cache_;

  std::once_flag worker_once_;
  std::optional<common::Expected<ResolverWorkerHandle, std::string>> worker_;

  // Last, so that it stops first.
  std::unique_ptr<SettingsWatcher> watcher_;
};

// The application's one resolver with the default options and the real services, built by the
// first call and shared by every later one; it lives until the process ends.
std::shared_ptr<ProxyResolver> build_global_resolver();

}  // namespace quellor
