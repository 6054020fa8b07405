// ResolverServices: what a ProxyResolver works through (clock, system settings, environment,
// downloads, WPAD discovery, PAC evaluation, the local-address probe, its worker thread), each
// replaceable so that tests control it; an empty member means the real one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/parsed_url.h"
#include "env/env_proxy_settings.h"
#include "pac/pac_worker.h"
#include "resolver/resolver_worker.h"
#include "system/system_proxy_platform.h"
#include "types/auto_config_outcome.h"
#include "types/proxy_entry.h"
#include "types/proxy_error.h"

namespace quellor {

// Runs a script's entry function for the URL (real one: evaluate_pac on the process's PAC
// worker).
using PacEvaluator = std::function<common::Expected<ProxyList, ProxyError>(
    const PacEvalConfig& config, const PacScript& script, const common::ParsedUrl& url,
    std::optional<std::string> local_address)>;

// Downloads a script without a proxy (real one: fetch_pac_script).
using PacDownload = std::function<common::Expected<std::string, ProxyError>(
    std::string_view url, std::chrono::nanoseconds time_limit)>;

// WPAD discovery by DNS (real one: discover_wpad).
using WpadDiscovery = std::function<AutoConfigOutcome(SystemProxyPlatform& platform,
                                                      std::chrono::nanoseconds dns_timeout,
                                                      std::chrono::nanoseconds fetch_timeout)>;

// The resolver's own address (real one: probe_local_address towards 8.8.8.8:53).
using LocalAddressProbe = std::function<std::optional<std::string>()>;

struct ResolverServices {
  // Empty: the process's steady clock.
  std::shared_ptr<common::MonotonicClock> clock;
  // Empty: the Linux desktop's settings.
  std::shared_ptr<SystemProxyPlatform> platform;
  // Empty: read from the process environment when the resolver is built.
  std::optional<EnvProxySettings> environment;
  PacEvaluator evaluate;
  PacDownload download;
  WpadDiscovery discover_wpad;
  LocalAddressProbe probe_local_address;
  // Starts the worker thread "quellor"; empty: spawn_detached_thread.
  SpawnThread spawn_worker;
};

}  // namespace quellor
