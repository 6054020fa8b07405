// The resolver's sources in their fixed order, its caches, the system report, and the way into
// the worker for asynchronous lookups.
#include "resolver/proxy_resolver.h"

#include <utility>

#include "log/log.h"
#include "pac/pac_fetch.h"
#include "resolver/local_address.h"
#include "system/linux_system_proxy.h"
#include "types/invalid_url.h"
#include "wpad/wpad_discovery.h"

namespace quellor {

namespace {

using Result = common::Expected<ProxyList, ProxyError>;

// The local address is reused for this long, whatever the settings do.
constexpr std::chrono::seconds kLocalAddressLifetime{60};

// Appended to a URL, so that the DHCP warning and download_checked's failure both read "<url> does
// not look like a PAC script".
constexpr std::string_view kNotPac = " does not look like a PAC script";

// The one-entry DIRECT list stands in wherever no source applies and wherever a script answers
// with an empty list, which is why resolve never returns an empty list.
ProxyList direct() {
  return ProxyList{ProxyEntry::direct()};
}

// Each call makes a new object, so two downloads of the same bytes are two identities to the PAC
// worker, which then has to compare bytes.
PacScript shared_script(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// The manual section's answer: DIRECT when there is none or its bypass list matches; else the
// entry of the URL's own scheme, the SOCKS entry in its place, or DIRECT.
ProxyList manual_answer(const SystemProxySettings& settings, const common::ParsedUrl& url) {
  if (!settings.manual) {
    return direct();
  }
  const ManualProxySettings& manual = *settings.manual;
  const std::uint16_t port = url.port_or_known_default().value_or(0);
  if (manual.bypass.matches(url.host(), port)) {
    return direct();
  }
  const std::string_view scheme = url.scheme();
  // SOCKS is the starting pick and stays for any other scheme, or when the scheme's own entry is
  // unset: an "https" URL with no https entry but a SOCKS entry goes to SOCKS, and with neither it
  // goes DIRECT.
  const std::optional<ProxyEntry>* pick = &manual.socks;
  if ((scheme == "http" || scheme == "ws") && manual.http) {
    pick = &manual.http;
  } else if ((scheme == "https" || scheme == "wss") && manual.https) {
    pick = &manual.https;
  }
  return *pick ? ProxyList{**pick} : direct();
}

// Fills each unset service with the real one and keeps each one that is set, so the resolver calls
// services_ members without checking them.
ResolverServices with_defaults(ResolverServices services) {
  // The aliasing constructor with an empty owner gives a pointer whose release never deletes the
  // process's clock.
  if (!services.clock) {
    // The process's clock is never destroyed: an alias that owns nothing.
    services.clock =
        std::shared_ptr<common::MonotonicClock>(std::shared_ptr<void>(), &common::steady_clock());
  }
  if (!services.platform) {
    services.platform = std::make_shared<LinuxSystemProxyPlatform>();
  }
  if (!services.evaluate) {
    services.evaluate = evaluate_pac;
  }
  if (!services.download) {
    services.download = [](std::string_view url, std::chrono::nanoseconds limit) {
      return fetch_pac_script(url, limit);
    };
  }
  if (!services.discover_wpad) {
    services.discover_wpad = [](SystemProxyPlatform& platform, std::chrono::nanoseconds dns,
                                std::chrono::nanoseconds fetch) {
      return discover_wpad(platform, dns, fetch);
    };
  }
  if (!services.probe_local_address) {
    // The probe runs with its default target and port.
    services.probe_local_address = [] { return probe_local_address(); };
  }
  if (!services.spawn_worker) {
    services.spawn_worker = spawn_detached_thread;
  }
  return services;
}

}  // namespace

// URLs that differ only in credentials or fragment share one cache entry, and no password lands in
// a map key.
std::string result_cache_key(const common::ParsedUrl& url) {
  return url.text_without_credentials_and_fragment();
}

// Passkey is private, so outside code cannot name it and every resolver is built here inside a
// shared_ptr, which weak_from_this in worker() relies on.
std::shared_ptr<ProxyResolver> ProxyResolver::create(ResolverOptions options,
                                                     ResolverServices services) {
  return std::make_shared<ProxyResolver>(Passkey{}, std::move(options),
                                         with_defaults(std::move(services)));
}

// environment_ is declared before services_, so it is taken out of services before services is
// moved into services_; reordering those members would read a moved-from object.
ProxyResolver::ProxyResolver(Passkey, ResolverOptions options, ResolverServices services)
    : environment_(services.environment ? std::move(*services.environment)
                                        : EnvProxySettings::from_env()),
      options_(std::move(options)),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      services_(std::move(services)) {
  // A refused variable fails every request it governs; say once which one and why. The value
  // may hold a password and is never written.
  for (const EnvVarRecord* record :
       {&environment_.http_record, &environment_.https_record, &environment_.all_record}) {
    // Only variables that are set and carry an error are logged, with name and reason only.
    if (env_proxy_variable_set(*record) && record->error) {
      log::warning(log::Target::Resolver, "proxy variable " + record->variable->name +
                                              " refused (" + *record->error +
                                              "): the requests it governs fail");
    }
  }
  // The watcher is started before anything reads the settings: on the desktop the settings only
  // refresh on the context of the first settings object the process creates.
  watcher_ = services_.platform->start_settings_watcher(
      [generation = generation_] { generation->fetch_add(1); });
}

ProxyResolver::~ProxyResolver() = default;

std::uint64_t ProxyResolver::generation() const {
  return generation_->load();
}

// ---- Resolution ---------------------------------------------------------------------------------

Result ProxyResolver::resolve(const common::ParsedUrl& url) {
  if (!url.has_host()) {
    return common::fail(invalid_url_error(url));
  }
  if (std::optional<ProxyList> hit = cached(url)) {
    return std::move(*hit);
  }
  // The generation is read before deciding; if the settings change while the sources are consulted
  // (say g0 = 3 and the watcher raises it to 4 during a download), the answer is still returned
  // but store_result drops it.
  const std::uint64_t g0 = generation();
  Result answer = decide(url);
  // Only successes are stored; a failure is worked out again on the next call.
  if (answer) {
    store_result(url, *answer, g0);
  }
  return answer;
}

Result ProxyResolver::decide(const common::ParsedUrl& url) {
  // An error fails the request, a list wins outright, and no list moves on to the system settings.
  common::Expected<std::optional<ProxyList>, ProxyError> from_environment =
      env_proxy_for(environment_, url);
  if (!from_environment) {
    return common::fail(std::move(from_environment.error()));
  }
  if (*from_environment) {
    return std::move(**from_environment);
  }
  const SystemProxySettings settings = settings_snapshot();
  // No script, a failed evaluation, or auto-detection switched off all fall through to the
  // configured URL.
  if (settings.auto_detect) {
    if (PacScript script = auto_detected_script()) {
      if (std::optional<ProxyList> answer = evaluate_with_fallback(script, url)) {
        return std::move(*answer);
      }
    }
  }
  if (settings.auto_config_url) {
    if (PacScript script = configured_script(*settings.auto_config_url)) {
      if (std::optional<ProxyList> answer = evaluate_with_fallback(script, url)) {
        return std::move(*answer);
      }
    }
  }
  // The last resort never fails, so decide only fails through the environment.
  return manual_answer(settings, url);
}

// With a TTL of 5 s and a snapshot taken at t = 0 under generation 2, a call at t = 3 reuses it,
// while the same call under generation 3, or at t = 5, reads the platform again.
SystemProxySettings ProxyResolver::settings_snapshot() {
  // Held across the reading, so that concurrent resolutions share one.
  std::lock_guard lock(settings_mu_);
  const std::uint64_t g = generation();
  const TimePoint now = services_.clock->now();
  if (settings_cache_ && settings_cache_->generation == g &&
      now - settings_cache_->taken_at < options_.system_settings_ttl) {
    return settings_cache_->settings;
  }
  SystemProxySettings settings = services_.platform->read_ie_proxy_settings();
  settings_cache_ = SettingsSnapshot{settings, now, g};
  return settings;
}

PacScript ProxyResolver::auto_detected_script() {
  // Held across the whole detection: concurrent resolutions wait for it and use its outcome.
  std::lock_guard lock(auto_detect_mu_);
  const std::uint64_t g1 = generation();
  // A record without a script is a remembered failure and lives only auto_detect_failure_ttl, so
  // failed detection is retried on its own schedule rather than script_cache_ttl.
  if (const auto& record = auto_detect_cache_; record && record->generation == g1) {
    const auto lifetime =
        record->script ? options_.script_cache_ttl : options_.auto_detect_failure_ttl;
    if (services_.clock->now() - record->fetched_at < lifetime) {
      return record->script;
    }
  }
  PacScript script;
  // A failed DHCP query counts as no URL.
  auto dhcp = services_.platform->detect_autoproxy_url();
  if (dhcp && *dhcp) {
    const std::string& url = **dhcp;
    auto text = services_.download(url, options_.wpad_fetch_timeout);
    if (!text) {
      log::debug(log::Target::Resolver, "WPAD: " + text.error().display());
    } else if (looks_like_pac(*text)) {
      log::info(log::Target::Resolver, "WPAD: using DHCP URL " + url);
      script = shared_script(std::move(*text));
    } else {
      log::warning(log::Target::Resolver, "WPAD: DHCP URL " + url + std::string(kNotPac));
    }
  }
  if (!script) {
    AutoConfigOutcome outcome = services_.discover_wpad(
        *services_.platform, options_.wpad_dns_timeout, options_.wpad_fetch_timeout);
    // Both checks are needed: a Found status alone does not dereference found.
    if (outcome.status == AutoConfigStatus::Found && outcome.found) {
      script = shared_script(std::move(outcome.found->script));
    }
  }
  // Failures are recorded too, under the generation read at the start; if the settings changed
  // meanwhile, the record is already stale and the next caller detects again.
  auto_detect_cache_ = DetectedScript{script, g1, services_.clock->now()};
  return script;
}

PacScript ProxyResolver::configured_script(const std::string& url) {
  // Held across the download: concurrent resolutions wait for it and use its outcome.
  std::lock_guard lock(auto_config_url_mu_);
  const std::uint64_t g2 = generation();
  // The URL is part of the match, so a different configured URL downloads afresh even within the
  // same generation.
  if (const auto& record = auto_config_url_cache_;
      record && record->url == url && record->generation == g2) {
    const auto lifetime =
        record->script ? options_.script_cache_ttl : options_.auto_config_url_failure_ttl;
    if (services_.clock->now() - record->fetched_at < lifetime) {
      return record->script;
    }
  }
  PacScript script;
  // The configured script is evaluated whatever it looks like; a text that is no script fails
  // its evaluation and resolution moves on.
  if (auto text = services_.download(url, options_.auto_config_url_fetch_timeout); !text) {
    log::warning(log::Target::Resolver, text.error().display());
  } else {
    script = shared_script(std::move(*text));
  }
  // A failed download is stored as a null script and retried once auto_config_url_failure_ttl has
  // passed.
  auto_config_url_cache_ = ConfiguredScript{url, services_.clock->now(), g2, script};
  return script;
}

std::optional<ProxyList> ProxyResolver::evaluate_with_fallback(const PacScript& script,
                                                               const common::ParsedUrl& url) {
  // Errors become nullopt so decide moves on to the next source; an empty list becomes DIRECT.
  Result result = evaluate(script, url);
  if (!result) {
    log::warning(log::Target::Resolver,
                 "PAC evaluation failed, falling back: " + result.error().display());
    return std::nullopt;
  }
  if (result->empty()) {
    return direct();
  }
  return std::move(*result);
}

Result ProxyResolver::evaluate(const PacScript& script, const common::ParsedUrl& url) {
  const PacEvalConfig& config = pac_eval_config();
  return services_.evaluate(config, script, url, local_address());
}

const PacEvalConfig& ProxyResolver::pac_eval_config() {
  // Built once and then only read, so that concurrent evaluations share one config without a lock;
  // options_ is const, so its values never change.
  std::call_once(pac_eval_once_, [this] {
    pac_eval_config_ = PacEvalConfig{options_.pac_eval_timeout, options_.pac_engine};
  });
  return pac_eval_config_;
}

// Neither the generation nor the settings bound this cache; a failed probe is kept as well. A
// probe that fails at t = 0 makes calls at t = 30 return none without probing, and at t = 60 the
// probe runs again. Concurrent callers wait on the lock while it probes.
std::optional<std::string> ProxyResolver::local_address() {
  std::lock_guard lock(local_address_mu_);
  const TimePoint now = services_.clock->now();
  if (local_address_cache_ && now - local_address_cache_->taken_at < kLocalAddressLifetime) {
    return local_address_cache_->address;
  }
  std::optional<std::string> address = services_.probe_local_address();
  local_address_cache_ = LocalAddress{now, address};
  return address;
}

// ---- The last-result cache ----------------------------------------------------------------------

bool ProxyResolver::result_cache_enabled() const {
  // A zero TTL or a zero capacity turns the cache off for both reading and storing.
  return options_.result_cache_ttl > std::chrono::nanoseconds::zero() &&
         options_.result_cache_capacity > 0;
}

std::optional<ProxyList> ProxyResolver::cached(const common::ParsedUrl& url) {
  if (!result_cache_enabled()) {
    return std::nullopt;
  }
  const std::string key = result_cache_key(url);
  const std::uint64_t g = generation();
  std::lock_guard lock(result_mu_);
  auto at = result_cache_.find(key);
  if (at == result_cache_.end()) {
    return std::nullopt;
  }
  // An entry from another generation or past its TTL is erased as soon as it is read.
  if (at->second.generation == g &&
      services_.clock->now() - at->second.inserted_at < options_.result_cache_ttl) {
    return at->second.list;
  }
  result_cache_.erase(at);
  return std::nullopt;
}

void ProxyResolver::store_result(const common::ParsedUrl& url, const ProxyList& list,
                                 std::uint64_t g0) {
  // An answer worked out across a settings change may already be wrong: it is not kept.
  if (!result_cache_enabled() || generation() != g0) {
    return;
  }
  std::string key = result_cache_key(url);
  std::lock_guard lock(result_mu_);
  // Entries of other generations go first, so eviction only weighs current entries.
  std::erase_if(result_cache_, [g0](const auto& entry) { return entry.second.generation != g0; });
  // Evicts only when the map is full and the key is new; a linear scan finds the earliest
  // insertion. With capacity 2 and entries inserted at t = 1 and t = 5, a new key at t = 9 removes
  // the t = 1 entry.
  if (result_cache_.size() >= options_.result_cache_capacity && !result_cache_.contains(key)) {
    auto oldest = result_cache_.begin();
    for (auto at = result_cache_.begin(); at != result_cache_.end(); ++at) {
      if (at->second.inserted_at < oldest->second.inserted_at) {
        oldest = at;
      }
    }
    result_cache_.erase(oldest);
  }
  // A key that is already present gets a new list and a new insertion time.
  result_cache_.insert_or_assign(std::move(key), ResultEntry{list, services_.clock->now(), g0});
}

// ---- The system report --------------------------------------------------------------------------

AutoConfigOutcome ProxyResolver::download_checked(const std::string& url,
                                                  std::chrono::nanoseconds limit) {
  // Unlike configured_script, this applies looks_like_pac to every URL, so the report can show a
  // failed configured URL that resolve would still evaluate.
  auto text = services_.download(url, limit);
  if (!text) {
    return AutoConfigOutcome::fetch_failed(text.error().display());
  }
  if (!looks_like_pac(*text)) {
    return AutoConfigOutcome::fetch_failed(url + std::string(kNotPac));
  }
  return AutoConfigOutcome::found_script(url, std::move(*text));
}

SystemProxyReport ProxyResolver::system_settings() {
  SystemProxyReport report;
  report.settings = settings_snapshot();
  // With auto-detection off, neither DHCP nor WPAD is queried.
  if (!report.settings.auto_detect) {
    report.dhcp = AutoConfigOutcome::of(AutoConfigStatus::Disabled);
    report.wpad = AutoConfigOutcome::of(AutoConfigStatus::Disabled);
  } else {
    auto dhcp = services_.platform->detect_autoproxy_url();
    // Three DHCP outcomes: the lookup failed, it gave no URL, or its URL was downloaded and
    // checked.
    if (!dhcp) {
      report.dhcp = AutoConfigOutcome::lookup_failed(std::move(dhcp.error()));
    } else if (!*dhcp) {
      report.dhcp = AutoConfigOutcome::of(AutoConfigStatus::NothingFound);
    } else {
      report.dhcp = download_checked(**dhcp, options_.wpad_fetch_timeout);
    }
    // Run whatever DHCP found, so that the report shows both.
    report.wpad = services_.discover_wpad(*services_.platform, options_.wpad_dns_timeout,
                                          options_.wpad_fetch_timeout);
  }
  if (!report.settings.auto_config_url) {
    report.auto_config_url = AutoConfigOutcome::of(AutoConfigStatus::NoUrl);
  } else {
    report.auto_config_url =
        download_checked(*report.settings.auto_config_url, options_.auto_config_url_fetch_timeout);
  }
  report.environment = EnvironmentReport{environment_.http_record, environment_.https_record,
                                         environment_.all_record, environment_.no_proxy_record};
  // The first Found outcome in the order dhcp, wpad, auto_config_url, the same precedence resolve
  // applies.
  for (const AutoConfigOutcome* outcome : {&report.dhcp, &report.wpad, &report.auto_config_url}) {
    if (outcome->status == AutoConfigStatus::Found && outcome->found) {
      report.effective_script = outcome->found;
      break;
    }
  }
  return report;
}

// No cache and no fallback: errors and empty lists come back unchanged.
Result ProxyResolver::evaluate_script(std::string script, const common::ParsedUrl& url) {
  if (!url.has_host()) {
    return common::fail(invalid_url_error(url));
  }
  return evaluate(shared_script(std::move(script)), url);
}

// ---- Asynchronous resolution --------------------------------------------------------------------

const common::Expected<ResolverWorkerHandle, std::string>& ProxyResolver::worker() {
  // Whatever the first start produced, a failure included, is kept and returned to every later
  // call, so a start that failed is not attempted again.
  std::call_once(worker_once_, [this] {
    // The worker holds the resolver only while it resolves, so that it never keeps it alive.
    std::weak_ptr<ProxyResolver> weak = weak_from_this();
    worker_.emplace(start_resolver_worker(
        [weak](const common::ParsedUrl& url) -> std::optional<Result> {
          // A resolver already destroyed yields nullopt instead of a result.
          std::shared_ptr<ProxyResolver> resolver = weak.lock();
          if (!resolver) {
            return std::nullopt;
          }
          return resolver->resolve(url);
        },
        services_.spawn_worker));
  });
  return *worker_;
}

kit::Task<Result> ProxyResolver::resolve_async(common::ParsedUrl url) {
  if (!url.has_host()) {
    co_return common::fail(invalid_url_error(url));
  }
  if (std::optional<ProxyList> hit = cached(url)) {
    co_return std::move(*hit);
  }
  const common::Expected<ResolverWorkerHandle, std::string>& started = worker();
  if (!started) {
    co_return common::fail(ProxyError::platform(started.error()));
  }
  // From here on the lookup holds its own handle and no longer touches the resolver.
  ResolverWorkerHandle handle = *started;
  // The generation and key are taken before the hop, so that the lookup is shared only with others
  // of the same key and generation.
  const std::uint64_t g = generation();
  std::string key = result_cache_key(url);
  co_return co_await resolve_on_worker(std::move(handle), std::move(key), g, std::move(url));
}

// ---- The application's resolver -----------------------------------------------------------------

std::shared_ptr<ProxyResolver> build_global_resolver() {
  // Never destroyed: threads of the resolver may still run while the process exits.
  static const std::shared_ptr<ProxyResolver>* const resolver =
      new std::shared_ptr<ProxyResolver>(ProxyResolver::create());
  // Thread-safe static initialization means the first caller builds it; the pointer is never
  // deleted.
  return *resolver;
}

}  // namespace quellor
