// Test doubles for the resolver's services: scripted downloads, WPAD discovery and PAC answers
// that count their calls, a fixed local address, a manual clock, and a gate that holds a call
// until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/parsed_url.h"
#include "env/env_proxy_settings.h"
#include "resolver/proxy_resolver.h"
#include "system/fake_system_proxy.h"
#include "system/system_proxy_settings.h"
#include "types/auto_config_outcome.h"
#include "types/pac_result.h"

namespace resolver_test {

using namespace std::chrono_literals;
using quellor::ProxyEntry;
using quellor::ProxyError;
using quellor::ProxyList;
using Result = common::Expected<ProxyList, ProxyError>;

// Long enough never to decide an outcome on a loaded machine; waits give up after it only so
// that a broken resolver cannot hang the test.
constexpr auto kPatience = 20s;

inline common::ParsedUrl url(std::string_view text) {
  return common::ParsedUrl::parse(text).value();
}

inline quellor::EnvProxySettings env(quellor::EnvironmentBlock block = {}) {
  return quellor::EnvProxySettings::from_environment(block);
}

inline quellor::SystemProxySettings settings(bool auto_detect,
                                             std::optional<std::string> auto_config_url = {},
                                             std::optional<std::string> proxy = {},
                                             std::optional<std::string> bypass = {}) {
  return quellor::make_system_proxy_settings(auto_detect, std::move(auto_config_url),
                                             std::move(proxy), std::move(bypass));
}

// A text that passes looks_like_pac, told apart by its name.
inline std::string pac(std::string_view name) {
  return "function FindProxyForURL(url, host) { return '" + std::string(name) + "'; }";
}

// Holds every caller of pass() until the test opens it, and counts who arrived.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mu_);
    ++arrivals_;
    cv_.notify_all();
    // Bounded, so that a test that forgot to open it cannot hang.
    cv_.wait_for(lock, kPatience, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Whether n callers have arrived within the patience.
  bool wait_for_arrivals(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return arrivals_ >= n; });
  }
  std::size_t arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t arrivals_ = 0;
  bool open_ = false;
};

// What one PAC evaluation was given.
struct Evaluation {
  std::string script;
  std::string url;
  std::optional<std::string> local_address;
  std::chrono::nanoseconds timeout;
  std::uint8_t engine;
};

// The services of one resolver under test. The state is shared with the services, which may
// outlive this object (a resolver dropped on its worker thread, say).
class Fakes {
 public:
  Fakes() : state_(std::make_shared<State>()) {}

  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::shared_ptr<quellor::FakeSystemProxyPlatform> platform =
      std::make_shared<quellor::FakeSystemProxyPlatform>();

  // The services; the environment is empty unless given.
  quellor::ResolverServices services(quellor::EnvProxySettings environment = env()) const {
    quellor::ResolverServices s;
    s.clock = clock;
    s.platform = platform;
    s.environment = std::move(environment);
    s.download = [st = state_](std::string_view url, std::chrono::nanoseconds limit) {
      std::shared_ptr<Gate> gate;
      Fetched answer = common::fail(ProxyError::fetch(std::string(url) + ": no such script"));
      {
        std::lock_guard lock(st->mu);
        st->download_calls.push_back({std::string(url), limit});
        gate = st->download_gate;
        if (auto at = st->downloads.find(std::string(url)); at != st->downloads.end()) {
          answer = at->second;
        }
      }
      if (gate) {
        gate->pass();
      }
      return answer;
    };
    s.discover_wpad = [st = state_](quellor::SystemProxyPlatform&, std::chrono::nanoseconds dns,
                                    std::chrono::nanoseconds fetch) {
      std::lock_guard lock(st->mu);
      st->wpad_calls.push_back({dns, fetch});
      return st->wpad;
    };
    s.evaluate = [st = state_](const quellor::PacEvalConfig& config,
                               const quellor::PacScript& script, const common::ParsedUrl& u,
                               std::optional<std::string> local_address) -> Result {
      std::shared_ptr<Gate> gate;
      std::function<void(const std::string&)> hook;
      const std::string source = script ? *script : std::string();
      {
        std::lock_guard lock(st->mu);
        st->evaluations.push_back({source, u.text(), local_address, config.timeout, config.engine});
        gate = st->evaluation_gate;
        hook = st->on_evaluate;
      }
      if (hook) {
        hook(u.text());
      }
      if (gate) {
        gate->pass();
      }
      std::lock_guard lock(st->mu);
      if (st->throwing.count(source) != 0) {
        throw std::runtime_error("evaluator failed");
      }
      if (auto at = st->answers.find(source); at != st->answers.end()) {
        return at->second;
      }
      return common::fail(ProxyError::evaluation("no answer for this script"));
    };
    s.probe_local_address = [st = state_] {
      std::lock_guard lock(st->mu);
      ++st->probes;
      return st->local_address;
    };
    return s;
  }

  void set_download(const std::string& url, common::Expected<std::string, ProxyError> text) {
    std::lock_guard lock(state_->mu);
    state_->downloads.insert_or_assign(url, std::move(text));
  }
  // Every later evaluation of `script` answers `answer`; a PAC answer text is read as scripts'
  // answers are.
  void set_answer(const std::string& script, Result answer) {
    std::lock_guard lock(state_->mu);
    state_->answers.insert_or_assign(script, std::move(answer));
  }
  void set_answer(const std::string& script, std::string_view pac_answer) {
    set_answer(script, Result(quellor::parse_pac_result(pac_answer)));
  }
  void throw_on(const std::string& script) {
    std::lock_guard lock(state_->mu);
    state_->throwing[script] = true;
  }
  void set_wpad(quellor::AutoConfigOutcome outcome) {
    std::lock_guard lock(state_->mu);
    state_->wpad = std::move(outcome);
  }
  void set_local_address(std::optional<std::string> address) {
    std::lock_guard lock(state_->mu);
    state_->local_address = std::move(address);
  }
  void gate_evaluations(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(state_->mu);
    state_->evaluation_gate = std::move(gate);
  }
  void gate_downloads(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(state_->mu);
    state_->download_gate = std::move(gate);
  }
  // Runs at the start of every evaluation, with the URL's text.
  void on_evaluate(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(state_->mu);
    state_->on_evaluate = std::move(hook);
  }

  std::vector<std::string> downloads() const {
    std::lock_guard lock(state_->mu);
    std::vector<std::string> urls;
    for (const auto& call : state_->download_calls) {
      urls.push_back(call.url);
    }
    return urls;
  }
  std::vector<std::chrono::nanoseconds> download_limits() const {
    std::lock_guard lock(state_->mu);
    std::vector<std::chrono::nanoseconds> limits;
    for (const auto& call : state_->download_calls) {
      limits.push_back(call.limit);
    }
    return limits;
  }
  std::size_t wpad_runs() const {
    std::lock_guard lock(state_->mu);
    return state_->wpad_calls.size();
  }
  std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> wpad_limits() const {
    std::lock_guard lock(state_->mu);
    return state_->wpad_calls;
  }
  std::vector<Evaluation> evaluations() const {
    std::lock_guard lock(state_->mu);
    return state_->evaluations;
  }
  std::size_t probes() const {
    std::lock_guard lock(state_->mu);
    return state_->probes;
  }

 private:
  using Fetched = common::Expected<std::string, ProxyError>;
  struct DownloadCall {
    std::string url;
    std::chrono::nanoseconds limit;
  };
  struct State {
    mutable std::mutex mu;
    std::map<std::string, Fetched> downloads;
    std::vector<DownloadCall> download_calls;
    std::map<std::string, Result> answers;
    std::map<std::string, bool> throwing;
    std::vector<Evaluation> evaluations;
    quellor::AutoConfigOutcome wpad =
        quellor::AutoConfigOutcome::of(quellor::AutoConfigStatus::NothingFound);
    std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> wpad_calls;
    std::optional<std::string> local_address = "192.0.2.7";
    std::size_t probes = 0;
    std::shared_ptr<Gate> evaluation_gate;
    std::shared_ptr<Gate> download_gate;
    std::function<void(const std::string&)> on_evaluate;
  };
  std::shared_ptr<State> state_;
};

// An outcome as one comparable text: "HTTP a:1; SOCKS b:2; DIRECT", or "error: " and the
// display text.
inline std::string text(const Result& result) {
  if (!result) {
    return "error: " + result.error().display();
  }
  std::string out;
  for (const ProxyEntry& entry : *result) {
    if (!out.empty()) {
      out += "; ";
    }
    switch (entry.kind()) {
      case ProxyEntry::Kind::Direct:
        out += "DIRECT";
        break;
      case ProxyEntry::Kind::Http:
        out += "HTTP " + entry.address();
        break;
      case ProxyEntry::Kind::Socks:
        out += "SOCKS " + entry.address();
        break;
    }
  }
  return out;
}

}  // namespace resolver_test
