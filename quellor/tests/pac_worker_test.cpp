// Tests of the PAC worker: one engine per current script, remembered load failures, the my-IP
// override, the error mapping, the busy check after an abandoned evaluation, a failed start and a
// failed thread, and the process's own worker thread.
#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/named_thread.h"
#include "common/parsed_url.h"
#include "pac/pac_engine.h"
#include "pac/pac_worker.h"
#include "types/ip_address.h"

namespace {

using namespace std::chrono_literals;
using quellor::PacScript;
using quellor::PacWorkerSlot;
using quellor::ProxyEntry;
using quellor::ProxyError;
using quellor::ProxyList;
using Outcome = common::Expected<ProxyList, ProxyError>;

// Long enough never to decide an outcome on a loaded machine: calls that must be answered wait
// this long, and waits for the worker give up after it only so that a broken worker cannot hang
// the test.
constexpr auto kPatience = 20s;

// The engines' limit in the cases that run a script into it. Seconds, so that a loaded machine's
// stall of a whole second cannot stop a script of the same case that must answer (a load that
// must fail otherwise, the call after a stopped one), and far below the callers' patience, so that
// the engine, not a caller giving up, is what stops an endless script. An endless script spins a
// core until the limit, which is why it is not longer still.
constexpr auto kEngineLimit = 2s;

PacScript script(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

common::ParsedUrl url(std::string_view text) {
  return common::ParsedUrl::parse(text).value();
}

// An outcome as one comparable text: the entries ("HTTP a:1; DIRECT"), or "error: " and the
// display text.
std::string outcome_text(const Outcome& outcome) {
  if (!outcome) {
    return "error: " + outcome.error().display();
  }
  std::string text;
  for (const ProxyEntry& entry : *outcome) {
    if (!text.empty()) {
      text += "; ";
    }
    switch (entry.kind()) {
      case ProxyEntry::Kind::Direct:
        text += "DIRECT";
        break;
      case ProxyEntry::Kind::Http:
        text += "HTTP " + entry.address();
        break;
      case ProxyEntry::Kind::Socks:
        text += "SOCKS " + entry.address();
        break;
    }
  }
  return text;
}

// What the worker's engines ask of their host, answered on the worker thread. "gate.test" holds
// the script inside dnsResolve until the test opens the gate.
struct EngineHost {
  std::mutex mutex;
  std::condition_variable changed;
  bool gate_open = false;
  bool gate_entered = false;
  int engines_created = 0;
  std::vector<std::string> alert_threads;

  void open_gate() {
    {
      const std::lock_guard lock(mutex);
      gate_open = true;
    }
    changed.notify_all();
  }
};

// A worker slot whose thread is a joinable NamedThread, whose engines are counted and carry a
// short time limit and fake natives. The thread is joined when the test ends.
class PacWorkerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    host_->open_gate();
    slot_.reset();
    const std::lock_guard lock(threads_mutex_);
    for (common::NamedThread& thread : threads_) {
      thread.join();
    }
  }

  PacWorkerSlot& slot() {
    if (!slot_) {
      quellor::PacWorkerOptions options;
      options.create_engine =
          [host = host_, limit = engine_limit_, failure = engine_failure_,
           throws =
               engine_throws_]() -> common::Expected<quellor::PacEngine, quellor::PacEngineError> {
        {
          const std::lock_guard lock(host->mutex);
          ++host->engines_created;
        }
        if (throws) {
          throw std::runtime_error("engine factory broke");
        }
        if (failure) {
          return common::fail(*failure);
        }
        quellor::PacEngineOptions engine;
        engine.resolve_host = [host](const std::string& name) {
          if (name == "gate.test") {
            std::unique_lock lock(host->mutex);
            host->gate_entered = true;
            host->changed.notify_all();
            host->changed.wait_for(lock, kPatience, [&] { return host->gate_open; });
          }
          return std::vector<quellor::IpAddress>{};
        };
        engine.probe_local_address = [](quellor::IpAddress::Family family) {
          return family == quellor::IpAddress::Family::V4 ? quellor::parse_ip_address("192.0.2.9")
                                                          : std::nullopt;
        };
        engine.alert = [host](std::string_view) {
          const std::lock_guard lock(host->mutex);
          host->alert_threads.push_back(common::current_thread_name());
        };
        // Installing the helper libraries runs under the limit too: it takes milliseconds, and
        // the shortest limit a case gives is seconds.
        engine.time_limit = limit;
        return quellor::PacEngine::create(engine);
      };
      options.spawn = [this](std::string_view name,
                             std::function<void()> body) -> common::Expected<void, std::string> {
        const std::lock_guard lock(threads_mutex_);
        ++spawn_attempts_;
        if (!spawn_failures_.empty()) {
          std::string failure = std::move(spawn_failures_.front());
          spawn_failures_.pop_front();
          return common::fail(std::move(failure));
        }
        threads_.emplace_back(std::string(name), std::move(body));
        return {};
      };
      slot_ = std::make_unique<PacWorkerSlot>(std::move(options));
    }
    return *slot_;
  }

  Outcome evaluate(const PacScript& text, std::string_view target = "http://example.test/",
                   std::optional<std::string> local_address = std::nullopt,
                   std::chrono::nanoseconds timeout = kPatience) {
    return slot().evaluate({timeout, 0}, text, url(target), std::move(local_address));
  }

  int engines_created() {
    const std::lock_guard lock(host_->mutex);
    return host_->engines_created;
  }

  int spawn_attempts() {
    const std::lock_guard lock(threads_mutex_);
    return spawn_attempts_;
  }

  std::size_t threads_started() {
    const std::lock_guard lock(threads_mutex_);
    return threads_.size();
  }

  // Waits until the worker has finished every request, also those nobody waits for any more.
  void wait_until_free() {
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      const quellor::PacWorkerCounts counts = slot().counts().value();
      if (counts.completed == counts.next) {
        return;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        FAIL() << "the worker never finished request " << counts.next;
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Set before the first evaluation.
  std::chrono::nanoseconds engine_limit_ = 10s;
  std::optional<quellor::PacEngineError> engine_failure_;
  bool engine_throws_ = false;

  std::shared_ptr<EngineHost> host_ = std::make_shared<EngineHost>();
  std::mutex threads_mutex_;
  int spawn_attempts_ = 0;
  std::deque<std::string> spawn_failures_;
  std::vector<common::NamedThread> threads_;
  std::unique_ptr<PacWorkerSlot> slot_;
};

// Counts top-level runs and entry calls of the engine it runs in.
const char kCounting[] =
    "var loads = 0; loads++;\n"
    "var calls = 0;\n"
    "function FindProxyForURL(url, host) {\n"
    "  calls++;\n"
    "  return 'PROXY load' + loads + '-call' + calls + ':1';\n"
    "}\n";

TEST_F(PacWorkerTest, UrlWithoutHostFailsWithoutStartingTheWorker) {
  const Outcome outcome = evaluate(script(kCounting), "file:///srv/proxy.pac");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ProxyError::invalid_url("file:///srv/proxy.pac"));
  EXPECT_EQ(outcome.error().display(), "invalid URL for proxy resolution: file:///srv/proxy.pac");
  // The text ends up in logs and reports: a password is masked, as the resolver masks it.
  EXPECT_EQ(evaluate(script(kCounting), "foo://user:secret@/x#frag").error(),
            ProxyError::invalid_url("foo://user:***@/x#frag"));
  EXPECT_EQ(spawn_attempts(), 0);
  EXPECT_FALSE(slot().counts());
}

TEST_F(PacWorkerTest, OneNamedThreadServesEveryEvaluation) {
  const PacScript pac = script("function FindProxyForURL(url, host) { alert(host); return ''; }");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome_text(evaluate(pac)), "");
  }
  EXPECT_EQ(spawn_attempts(), 1);
  const std::lock_guard lock(host_->mutex);
  EXPECT_EQ(host_->alert_threads,
            std::vector<std::string>(3, common::os_thread_name("quellor-pac-native")));
}

TEST_F(PacWorkerTest, SameScriptRunsItsTopLevelOnce) {
  const PacScript pac = script(kCounting);
  EXPECT_EQ(outcome_text(evaluate(pac)), "HTTP load1-call1:1");
  EXPECT_EQ(outcome_text(evaluate(pac)), "HTTP load1-call2:1");
  // Another object with the same bytes is the same script.
  EXPECT_EQ(outcome_text(evaluate(script(kCounting))), "HTTP load1-call3:1");
  EXPECT_EQ(engines_created(), 1);
}

TEST_F(PacWorkerTest, OnlyTheLatestScriptKeepsItsEngine) {
  const PacScript a = script(kCounting);
  const PacScript b = script(std::string(kCounting) + "// b\n");
  struct Step {
    PacScript script;
    const char* answer;
    int engines;  // created so far
  };
  const Step steps[] = {
      {a, "HTTP load1-call1:1", 1}, {a, "HTTP load1-call2:1", 1}, {b, "HTTP load1-call1:1", 2},
      {a, "HTTP load1-call1:1", 3}, {a, "HTTP load1-call2:1", 3},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(outcome_text(evaluate(steps[i].script)), steps[i].answer);
    EXPECT_EQ(engines_created(), steps[i].engines);
  }
}

TEST_F(PacWorkerTest, FailedLoadIsRememberedForItsScript) {
  engine_limit_ = kEngineLimit;
  struct Case {
    const char* name;
    std::string script;
    std::string message;  // the start of the display text
  };
  const Case cases[] = {
      {"syntax error", "function FindProxyForURL(url, host) { return 'DIRECT';",
       "PAC evaluation failed: PAC script syntax error: SyntaxError"},
      {"NUL byte", std::string("function FindProxyForURL() {}") + '\0',
       "PAC evaluation failed: PAC script syntax error: script contains a NUL byte"},
      {"top level throws", "throw 'not today';",
       "PAC evaluation failed: PAC script threw an exception: not today"},
      // The engine's limit during the load is a failed load, not a timeout.
      {"top level never ends", "while (true) {}",
       "PAC evaluation failed: PAC evaluation exceeded the configured time limit"},
  };
  int engines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PacScript pac = script(c.script);
    const Outcome first = evaluate(pac);
    const Outcome again = evaluate(script(c.script));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ProxyError::Kind::Evaluation);
    EXPECT_EQ(first.error().display().rfind(c.message, 0), 0u) << first.error().display();
    EXPECT_EQ(outcome_text(again), outcome_text(first));
    EXPECT_EQ(engines_created(), ++engines);
  }
  // A different script loads again, in a new engine.
  EXPECT_EQ(outcome_text(evaluate(script(kCounting))), "HTTP load1-call1:1");
  EXPECT_EQ(engines_created(), engines + 1);
}

TEST_F(PacWorkerTest, FailedEngineCreationIsRememberedForItsScript) {
  engine_failure_ = quellor::PacEngineError::internal("no heap today");
  const PacScript pac = script(kCounting);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome_text(evaluate(pac)),
              "error: PAC evaluation failed: internal PAC engine error: no heap today");
  }
  EXPECT_EQ(engines_created(), 1);
}

TEST_F(PacWorkerTest, EntryFunctionOutcomes) {
  engine_limit_ = kEngineLimit;
  struct Case {
    const char* name;
    const char* script;
    std::string outcome;
  };
  const Case cases[] = {
      {"a proxy, then direct", "function FindProxyForURL() { return 'PROXY p1:8080; DIRECT'; }",
       "HTTP p1:8080; DIRECT"},
      {"empty answer", "function FindProxyForURL() { return ''; }", ""},
      {"no entry function", "var x = 1;",
       "error: PAC evaluation failed: PAC script does not define function `FindProxyForURL`"},
      {"not a string", "function FindProxyForURL() { return 42; }",
       "error: PAC evaluation failed: PAC function `FindProxyForURL` returned a non-string value"},
      {"throws", "function FindProxyForURL() { throw 'unreachable'; }",
       "error: PAC evaluation failed: PAC script threw an exception: unreachable"},
      // Stopped by the engine while the caller still waits.
      {"never ends", "function FindProxyForURL() { while (true) {} }",
       "error: PAC evaluation timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_text(evaluate(script(c.script))), c.outcome);
  }
}

TEST_F(PacWorkerTest, EngineStaysUsableAfterATimedOutCall) {
  engine_limit_ = kEngineLimit;
  const PacScript pac = script(
      "var calls = 0;\n"
      "function FindProxyForURL(url, host) {\n"
      "  calls++;\n"
      "  if (host == 'loop.test') { while (true) {} }\n"
      "  return 'PROXY call' + calls + ':1';\n"
      "}\n");
  EXPECT_EQ(outcome_text(evaluate(pac, "http://loop.test/")), "error: PAC evaluation timed out");
  EXPECT_EQ(outcome_text(evaluate(pac)), "HTTP call2:1");
  EXPECT_EQ(engines_created(), 1);
}

TEST_F(PacWorkerTest, BusyWorkerRefusesAtOnceUntilTheAbandonedCallEnds) {
  engine_limit_ = kEngineLimit;
  // The endless loop starts only once the test opens the gate, so the worker is surely busy while
  // the refused calls are made.
  const PacScript pac = script(
      "var calls = 0;\n"
      "function FindProxyForURL(url, host) {\n"
      "  calls++;\n"
      "  if (host == 'loop.test') { dnsResolve('gate.test'); while (true) {} }\n"
      "  return 'PROXY call' + calls + ':1';\n"
      "}\n");
  EXPECT_EQ(outcome_text(evaluate(pac, "http://loop.test/", std::nullopt, 20ms)),
            "error: PAC evaluation timed out");
  quellor::PacWorkerCounts counts = slot().counts().value();
  EXPECT_EQ(counts.next, 1u);
  EXPECT_EQ(counts.abandoned, 1u);
  EXPECT_EQ(counts.completed, 0u);

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome_text(evaluate(pac)), "error: PAC evaluation timed out");
  }
  // Refused before they were numbered: nothing was queued behind the abandoned call.
  EXPECT_EQ(slot().counts().value().next, 1u);

  host_->open_gate();
  wait_until_free();
  counts = slot().counts().value();
  EXPECT_EQ(counts.completed, 1u);
  EXPECT_EQ(counts.abandoned, 1u);
  // The same engine answers again: its call counter went on from the abandoned call.
  EXPECT_EQ(outcome_text(evaluate(pac)), "HTTP call2:1");
  EXPECT_EQ(engines_created(), 1);
}

TEST_F(PacWorkerTest, LocalAddressSetsAndClearsTheMyIpOverride) {
  const PacScript a =
      script("function FindProxyForURL() { return 'PROXY ' + myIpAddress() + ':1'; }");
  const PacScript b =
      script("function FindProxyForURL() { return 'PROXY ' + myIpAddress() + ':2'; }");
  struct Step {
    PacScript script;
    std::optional<std::string> local_address;
    const char* answer;
  };
  // The fake probe answers 192.0.2.9.
  const Step steps[] = {
      {a, "10.0.0.1", "HTTP 10.0.0.1:1"},
      {a, "10.0.0.1", "HTTP 10.0.0.1:1"},
      {a, "2001:db8::1", "HTTP 2001:db8::1:1"},
      {a, "not an address", "HTTP 192.0.2.9:1"},
      {a, "10.0.0.2", "HTTP 10.0.0.2:1"},
      {a, std::nullopt, "HTTP 192.0.2.9:1"},
      {a, "10.0.0.2", "HTTP 10.0.0.2:1"},
      // A new script's engine gets the address even though the text did not change.
      {b, "10.0.0.2", "HTTP 10.0.0.2:2"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    EXPECT_EQ(
        outcome_text(evaluate(steps[i].script, "http://example.test/", steps[i].local_address)),
        steps[i].answer);
  }
}

TEST_F(PacWorkerTest, ScriptIsGivenTheScriptUrlAndTheHost) {
  const PacScript pac = script(
      "function FindProxyForURL(url, host) { return 'SOCKS ' + host + "
      "'; SOCKS ' + url; }");
  const struct {
    const char* url;
    const char* answer;
  } cases[] = {
      {"http://user:secret@example.test:8080/a/b?q=1#part",
       "SOCKS example.test:1080; SOCKS http://example.test:8080/a/b?q=1"},
      {"https://example.test/private?token=1",
       "SOCKS example.test:1080; SOCKS https://example.test/"},
      {"http://[::1]:81/x", "SOCKS [::1]:1080; SOCKS http://[::1]:81/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(outcome_text(evaluate(pac, c.url)), c.answer);
  }
}

TEST_F(PacWorkerTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  const PacScript pac = script("function FindProxyForURL(url, host) { return 'PROXY ' + host; }");
  constexpr int kCallers = 6;
  constexpr int kCalls = 20;
  std::vector<std::vector<std::string>> answers(kCallers);
  slot();  // made before the callers share it
  {
    std::vector<common::NamedThread> callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.emplace_back("pac-caller", [&, c] {
        for (int i = 0; i < kCalls; ++i) {
          const std::string host = "h" + std::to_string(c) + "-" + std::to_string(i) + ".test";
          answers[c].push_back(outcome_text(evaluate(pac, "http://" + host + "/")) + " for " +
                               host);
        }
      });
    }
  }
  for (int c = 0; c < kCallers; ++c) {
    for (int i = 0; i < kCalls; ++i) {
      const std::string host = "h" + std::to_string(c) + "-" + std::to_string(i) + ".test";
      EXPECT_EQ(answers[c][i], "HTTP " + host + ":80 for " + host);
    }
  }
  const quellor::PacWorkerCounts counts = slot().counts().value();
  EXPECT_EQ(counts.next, static_cast<std::uint64_t>(kCallers * kCalls));
  EXPECT_EQ(counts.completed, counts.next);
  EXPECT_EQ(engines_created(), 1);
}

TEST_F(PacWorkerTest, FailedStartLeavesTheWorkerUnsetForTheNextCall) {
  spawn_failures_.push_back("Resource temporarily unavailable");
  const PacScript pac = script(kCounting);
  EXPECT_EQ(outcome_text(evaluate(pac)),
            "error: PAC evaluation failed: failed to spawn PAC worker thread: Resource "
            "temporarily unavailable");
  EXPECT_FALSE(slot().counts());
  EXPECT_EQ(outcome_text(evaluate(pac)), "HTTP load1-call1:1");
  EXPECT_EQ(spawn_attempts(), 2);
  EXPECT_EQ(threads_started(), 1u);
}

TEST_F(PacWorkerTest, FailedThreadIsGoneForEveryLaterCall) {
  // The factory throws on the worker thread; the thread must end without taking the process.
  engine_throws_ = true;
  const PacScript pac = script(kCounting);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome_text(evaluate(pac)),
              "error: PAC evaluation failed: PAC worker thread is gone");
  }
  EXPECT_EQ(spawn_attempts(), 1);
  EXPECT_EQ(engines_created(), 1);
}

// The OS names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) {
    return names;
  }
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) {
      names.push_back(name);
    }
  }
  closedir(tasks);
  return names;
}

std::size_t pac_threads() {
  const std::string name = common::os_thread_name(quellor::kPacWorkerThreadName);
  std::size_t count = 0;
  for (const std::string& seen : thread_names()) {
    count += seen == name ? 1 : 0;
  }
  return count;
}

TEST(EvaluatePac, TheProcessWorkerStartsOnFirstNeedAndStays) {
  const PacScript pac = script("function FindProxyForURL(url, host) { return 'PROXY ' + host; }");
  const quellor::PacEvalConfig config{kPatience, 0};
  const std::size_t before = pac_threads();

  const Outcome invalid = quellor::evaluate_pac(config, pac, url("file:///srv/proxy.pac"), {});
  EXPECT_EQ(outcome_text(invalid),
            "error: invalid URL for proxy resolution: file:///srv/proxy.pac");
  EXPECT_EQ(pac_threads(), before);

  for (const char* host : {"a.test", "b.test"}) {
    EXPECT_EQ(outcome_text(quellor::evaluate_pac(config, pac, url(std::string("http://") + host),
                                                 "192.0.2.1")),
              std::string("HTTP ") + host + ":80");
    EXPECT_EQ(pac_threads(), 1u);
  }
}

TEST(SpawnPacThread, NamesTheThreadAndGivesItRoomForTheEngine) {
  struct Seen {
    std::string name;
    std::size_t stack = 0;
  };
  auto seen = std::make_shared<std::promise<Seen>>();
  std::future<Seen> result = seen->get_future();
  ASSERT_TRUE(quellor::spawn_pac_thread("quellor-pac-native", [seen] {
    Seen s;
    s.name = common::current_thread_name();
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &s.stack);
      pthread_attr_destroy(&attr);
    }
    seen->set_value(std::move(s));
  }));
  ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
  const Seen s = result.get();
  EXPECT_EQ(s.name, "quellor-pac-nat");
  EXPECT_GE(s.stack, 2u * 1024 * 1024);
}

}  // namespace
