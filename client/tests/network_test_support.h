// Test support for the transport's proxy selection: a counting resolver behind the selection's
// narrow interface, synthetic system reports, and running tasks on a runtime from a test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "common/parsed_url.h"
#include "kit/oneshot.h"
#include "kit/runtime.h"
#include "kit/time.h"
#include "network/policy/proxy_selection.h"
#include "network/policy/selection_resolver.h"
#include "resolver/system_proxy_report.h"
#include "resolver_fakes.h"

namespace network_test {

using namespace std::chrono_literals;
using client::network::ProxySelection;
using client::network::ResolveOutcome;
using client::network::Route;
using client::network::SelectionLimits;
using quellor::AutoConfigOutcome;
using quellor::AutoConfigStatus;
using quellor::ProxyEntry;
using quellor::ProxyError;
using quellor::ProxyList;
using quellor::SystemProxyReport;
using resolver_test::Gate;
using resolver_test::kPatience;
using resolver_test::url;

// Long enough that only a cancellation ends a wait this long within a test's patience.
constexpr auto kForever = std::chrono::hours(1);

// A report in which nothing is configured: no variable, auto-detection off, no configured URL.
inline SystemProxyReport empty_report() {
  SystemProxyReport report;
  report.dhcp = AutoConfigOutcome::of(AutoConfigStatus::Disabled);
  report.wpad = AutoConfigOutcome::of(AutoConfigStatus::Disabled);
  report.auto_config_url = AutoConfigOutcome::of(AutoConfigStatus::NoUrl);
  return report;
}

// The record of a variable that exists; with an error when its value was refused.
inline quellor::EnvVarRecord variable(std::string name, std::string value,
                                      bool refused = false) {
  quellor::EnvVarRecord record;
  record.variable = quellor::EnvVariable{std::move(name), std::move(value)};
  if (refused) {
    record.error = std::string(quellor::kEnvProxyValueRejected);
  }
  return record;
}

inline ResolveOutcome answer(std::string_view pac_answer) {
  return quellor::parse_pac_result(pac_answer);
}

// Counts a live coroutine frame, from its start to its destruction.
class LiveFrame {
 public:
  explicit LiveFrame(std::atomic<std::size_t>& count) : count_(count) { ++count_; }
  ~LiveFrame() { --count_; }
  LiveFrame(const LiveFrame&) = delete;
  LiveFrame& operator=(const LiveFrame&) = delete;

 private:
  std::atomic<std::size_t>& count_;
};

// Stands in for the resolver behind a selection: scripted answers, counted calls, and ways to
// hold, gate or throw.
class CountingResolver final : public client::network::SelectionResolver {
 public:
  // resolve and resolve_async answer this (DIRECT unless set).
  void set_answer(ResolveOutcome answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  void throw_on_resolve() { throw_on_resolve_ = true; }
  // resolve_async waits until it is cancelled.
  void hold_async() { hold_async_ = true; }

  void set_report(SystemProxyReport report) {
    std::lock_guard lock(mu_);
    report_ = std::move(report);
  }
  void throw_on_report(bool on = true) { throw_on_report_ = on; }
  // system_settings waits at the gate.
  void gate_reports(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mu_);
    report_gate_ = std::move(gate);
  }

  // evaluate_script of this script answers this; every other script answers an evaluation error.
  void set_script_answer(const std::string& script, ResolveOutcome answer) {
    std::lock_guard lock(mu_);
    script_answers_.insert_or_assign(script, std::move(answer));
  }
  void throw_on_script() { throw_on_script_ = true; }

  void set_generation(std::uint64_t g) { generation_ = g; }

  std::size_t resolves() const { return resolves_; }
  std::size_t async_resolves() const { return async_resolves_; }
  // Every call that asks the resolver anything about a URL.
  std::size_t lookups() const { return resolves_ + async_resolves_; }
  std::size_t reports() const { return reports_; }
  std::vector<std::string> evaluated_urls() const {
    std::lock_guard lock(mu_);
    return evaluated_urls_;
  }
  // resolve_async lookups whose coroutine is still alive.
  std::size_t live_async() const { return live_async_; }

  std::uint64_t generation() override { return generation_; }

  ResolveOutcome resolve(const common::ParsedUrl&) override {
    ++resolves_;
    if (throw_on_resolve_) {
      throw std::runtime_error("resolve failed");
    }
    std::lock_guard lock(mu_);
    return answer_;
  }

  kit::Task<ResolveOutcome> resolve_async(common::ParsedUrl) override {
    LiveFrame live(live_async_);
    ++async_resolves_;
    if (hold_async_) {
      co_await kit::sleep_for(kForever);
    }
    if (throw_on_resolve_) {
      throw std::runtime_error("resolve_async failed");
    }
    std::lock_guard lock(mu_);
    co_return answer_;
  }

  SystemProxyReport system_settings() override {
    ++reports_;
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mu_);
      gate = report_gate_;
    }
    if (gate) {
      gate->pass();
    }
    if (throw_on_report_) {
      throw std::runtime_error("system_settings failed");
    }
    std::lock_guard lock(mu_);
    return report_;
  }

  ResolveOutcome evaluate_script(std::string script, const common::ParsedUrl& u) override {
    std::lock_guard lock(mu_);
    evaluated_urls_.push_back(u.text());
    if (throw_on_script_) {
      throw std::runtime_error("evaluate_script failed");
    }
    if (auto at = script_answers_.find(script); at != script_answers_.end()) {
      return at->second;
    }
    return common::fail(ProxyError::evaluation("no answer for this script"));
  }

 private:
  mutable std::mutex mu_;
  ResolveOutcome answer_ = ProxyList{ProxyEntry::direct()};
  SystemProxyReport report_ = empty_report();
  std::shared_ptr<Gate> report_gate_;
  std::map<std::string, ResolveOutcome> script_answers_;
  std::vector<std::string> evaluated_urls_;
  std::atomic<bool> throw_on_resolve_{false};
  std::atomic<bool> hold_async_{false};
  std::atomic<bool> throw_on_report_{false};
  std::atomic<bool> throw_on_script_{false};
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::size_t> resolves_{0};
  std::atomic<std::size_t> async_resolves_{0};
  std::atomic<std::size_t> reports_{0};
  std::atomic<std::size_t> live_async_{0};
};

// The selection's limits for the cases that do not test them: only a fault runs them out.
inline constexpr SelectionLimits kPatientLimits{kPatience, kPatience};

// A selection over a fresh counting resolver, on a manual clock, under the patient limits: a case
// that tests a limit sets its own.
struct Fixture {
  std::shared_ptr<CountingResolver> resolver = std::make_shared<CountingResolver>();
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  SelectionLimits limits = kPatientLimits;

  std::unique_ptr<ProxySelection> selection() const {
    return std::make_unique<ProxySelection>(resolver, clock, limits);
  }
};

inline kit::RuntimeOptions test_runtime() {
  kit::RuntimeOptions options;
  options.name = "network-test";
  return options;
}

// Runs the task on the runtime and waits for its value; throws when it fails or outlasts the
// patience, so that a broken selection cannot hang the test.
template <class T>
T run(kit::Runtime& runtime, kit::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  runtime.spawn(std::move(task), [promise](kit::Expected<T, kit::TaskError> outcome) {
    if (outcome) {
      promise->set_value(std::move(*outcome));
    } else {
      promise->set_exception(std::make_exception_ptr(std::runtime_error("task failed")));
    }
  });
  if (future.wait_for(kPatience) != std::future_status::ready) {
    throw std::runtime_error("task did not finish");
  }
  return future.get();
}

// A route as one comparable text: "DIRECT", the proxy URL's text, or "error: " and the code.
inline std::string text(const common::Expected<Route, common::Code>& route) {
  if (!route) {
    return "error: " + std::string(route.error().text());
  }
  return *route ? (*route)->text() : "DIRECT";
}

inline std::string text(const Route& route) {
  return route ? route->text() : "DIRECT";
}

// resolve_proxy_async of the URL text on the selection, run to its end.
inline std::string resolve_text(kit::Runtime& runtime, ProxySelection& selection,
                                std::string_view target) {
  return text(run(runtime, selection.resolve_proxy_async(url(target))));
}

// Polls until the condition holds; false when the patience runs out.
template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline kit::Task<std::string> route_text(kit::Task<common::Expected<Route, common::Code>> lookup) {
  co_return text(co_await std::move(lookup));
}

// A lookup that the test can drop by sending on `drop`: the race abandons the lookup at whatever
// wait it is in.
inline kit::Task<std::string> droppable(kit::Task<common::Expected<Route, common::Code>> lookup,
                                        kit::OneShotReceiver<bool> drop) {
  auto winner = co_await kit::race(route_text(std::move(lookup)), drop.receive());
  if (winner.index() == 1) {
    co_return std::string("dropped");
  }
  co_return std::get<0>(winner);
}

}  // namespace network_test
