// Tests of asynchronous resolution: lookups of one key sharing one resolution, a failing or
// missing resolver, abandoned leaders before and after queuing, a full queue, a worker that
// cannot start or is gone, the cached fast path, and the worker thread's name and lifetime.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "common/named_thread.h"
#include "kit/oneshot.h"
#include "kit/runtime.h"
#include "kit/time.h"
#include "print.h"
#include "resolver/proxy_resolver.h"
#include "resolver/resolver_worker.h"
#include "resolver_fakes.h"

namespace {

using namespace resolver_test;
using quellor::ProxyResolver;
using quellor::ResolverWorkerHandle;

std::string platform_error(std::string_view payload) {
  return "error: platform error: " + std::string(payload);
}

// One runtime thread: tasks spawned one after another take their first steps in that order, so
// once a task spawned later has run, every earlier one has run up to its first wait.
kit::RuntimeOptions one_thread() {
  kit::RuntimeOptions options;
  options.worker_threads = 1;
  options.name = "resolver-test";
  return options;
}

template <class T>
std::future<T> spawn(kit::Runtime& runtime, kit::Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  runtime.spawn(std::move(task), [promise](kit::Expected<T, kit::TaskError> outcome) {
    if (outcome) {
      promise->set_value(std::move(*outcome));
    } else {
      promise->set_exception(std::make_exception_ptr(std::runtime_error("task failed")));
    }
  });
  return future;
}

template <class T>
T get(std::future<T>& future) {
  if (future.wait_for(kPatience) != std::future_status::ready) {
    throw std::runtime_error("lookup did not finish");
  }
  return future.get();
}

// Every task spawned before has taken its first step.
void settle(kit::Runtime& runtime) {
  auto marker = spawn(runtime, []() -> kit::Task<bool> { co_return true; }());
  (void)get(marker);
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

// A lookup that ends early when the test sends on `cancel`: the race drops the lookup at whatever
// wait it is in.
kit::Task<std::string> abandonable(kit::Task<Result> lookup, kit::OneShotReceiver<bool> cancel) {
  auto winner = co_await kit::race(std::move(lookup), cancel.receive());
  if (winner.index() == 1) {
    co_return std::string("abandoned");
  }
  co_return text(std::get<0>(winner));
}

// A resolve function for the worker alone: "throws.test" throws, "gone.test" finds no resolver,
// any other host answers "HTTP <host>:1". Held at the gate when there is one.
class FakeResolve {
 public:
  explicit FakeResolve(std::shared_ptr<Gate> gate = nullptr) : gate_(std::move(gate)) {}

  quellor::WorkerResolve function(std::shared_ptr<int> token = nullptr) {
    return [this, token](const common::ParsedUrl& u) -> std::optional<Result> {
      {
        std::lock_guard lock(mu_);
        calls_.push_back(u.text());
        threads_.push_back(common::current_thread_name());
      }
      if (gate_) {
        gate_->pass();
      }
      if (u.host() == "throws.test") {
        throw std::runtime_error("resolve failed");
      }
      if (u.host() == "gone.test") {
        return std::nullopt;
      }
      return Result(ProxyList{ProxyEntry::http(std::string(u.host()) + ":1")});
    };
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::shared_ptr<Gate> gate_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> threads_;
};

// A worker started for one test. A wake-up from the worker thread still touches the runtime of
// the task it wakes after the task has run on, so the runtime must outlive the thread: the end of
// the test lets go of the queue and waits for the thread to finish before the runtime goes.
struct WorkerHarness {
  explicit WorkerHarness(FakeResolve& fake, const quellor::SpawnThread& spawn = {}) {
    auto token = std::make_shared<int>(0);
    thread_alive = token;
    worker = quellor::start_resolver_worker(fake.function(std::move(token)), spawn).value();
  }
  ~WorkerHarness() {
    worker.reset();
    EXPECT_TRUE(eventually([&] { return thread_alive.expired(); }));
  }

  kit::Runtime runtime{one_thread()};
  std::optional<ResolverWorkerHandle> worker;
  // Expires when the thread has let go of its resolve function, at its very end.
  std::weak_ptr<int> thread_alive;
};

kit::Task<Result> lookup(const ResolverWorkerHandle& worker, std::string_view text) {
  const common::ParsedUrl target = url(text);
  return quellor::resolve_on_worker(worker, quellor::result_cache_key(target), 0, target);
}

TEST(ResolverWorker, TenConcurrentLookupsShareOneResolution) {
  auto gate = std::make_shared<Gate>();
  FakeResolve fake(gate);
  WorkerHarness h(fake);
  std::vector<std::future<Result>> lookups;
  for (int i = 0; i < 10; ++i) {
    lookups.push_back(spawn(h.runtime, lookup(*h.worker, "http://a.test/")));
  }
  settle(h.runtime);
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  EXPECT_EQ(h.worker->in_flight->size(), 1u);
  gate->open();
  for (auto& answer : lookups) {
    EXPECT_EQ(text(get(answer)), "HTTP a.test:1");
  }
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"http://a.test/"});
  EXPECT_EQ(h.worker->in_flight->size(), 0u);
}

TEST(ResolverWorker, FailuresOfOneResolutionAreAnsweredAndTheNextIsServed) {
  FakeResolve fake;
  WorkerHarness h(fake);
  struct Case {
    const char* url;
    std::string expected;
  };
  const Case cases[] = {
      {"http://throws.test/", platform_error(quellor::kWorkerPanicked)},
      {"http://b.test/", "HTTP b.test:1"},
      {"http://gone.test/", platform_error(quellor::kResolverDropped)},
      {"http://c.test/", "HTTP c.test:1"},
  };
  for (const Case& c : cases) {
    auto answer = spawn(h.runtime, lookup(*h.worker, c.url));
    EXPECT_EQ(text(get(answer)), c.expected) << c.url;
  }
  EXPECT_EQ(h.worker->in_flight->size(), 0u);
}

TEST(ResolverWorker, LeaderAbandonedWhileWaitingForRoomLeavesNoEntry) {
  auto gate = std::make_shared<Gate>();
  FakeResolve fake(gate);
  WorkerHarness h(fake);
  const ResolverWorkerHandle& worker = *h.worker;

  // The worker holds the first request; the queue's 256 places fill up behind it.
  std::vector<std::future<Result>> earlier;
  earlier.push_back(spawn(h.runtime, lookup(worker, "http://first.test/")));
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  for (std::size_t i = 0; i < quellor::kResolveQueueCapacity; ++i) {
    earlier.push_back(spawn(h.runtime, lookup(worker, "http://q" + std::to_string(i) + ".test/")));
  }
  settle(h.runtime);

  // This leader finds no room; a follower joins it.
  auto [cancel, cancelled] = kit::make_oneshot<bool>();
  auto leader =
      spawn(h.runtime, abandonable(lookup(worker, "http://x.test/"), std::move(cancelled)));
  ASSERT_TRUE(eventually([&] { return worker.in_flight->size() == 258; }));
  auto follower = spawn(h.runtime, lookup(worker, "http://x.test/"));
  settle(h.runtime);

  cancel.send(true);
  EXPECT_EQ(get(leader), "abandoned");
  EXPECT_EQ(text(get(follower)), platform_error(quellor::kWorkerStopped));
  EXPECT_EQ(worker.in_flight->size(), 257u);

  // The next lookup of that URL starts a request of its own.
  auto again = spawn(h.runtime, lookup(worker, "http://x.test/"));
  ASSERT_TRUE(eventually([&] { return worker.in_flight->size() == 258; }));
  gate->open();
  EXPECT_EQ(text(get(again)), "HTTP x.test:1");
  for (auto& answer : earlier) {
    EXPECT_TRUE(get(answer));
  }
  const std::vector<std::string> calls = fake.calls();
  EXPECT_EQ(calls.size(), 1 + quellor::kResolveQueueCapacity + 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "http://x.test/"), 1);
  // Served in arrival order.
  EXPECT_EQ(calls.front(), "http://first.test/");
  EXPECT_EQ(calls[1], "http://q0.test/");
  EXPECT_EQ(calls.back(), "http://x.test/");
}

TEST(ResolverWorker, WorkerThatIsGoneAnswersEveryWaiter) {
  FakeResolve fake;
  // The thread "starts" but drops its body unrun: the queue's receiving end goes with it.
  WorkerHarness h(fake, [](std::string_view, std::function<void()>) {
    return common::Expected<void, std::string>();
  });
  std::vector<std::future<Result>> lookups;
  for (int i = 0; i < 3; ++i) {
    lookups.push_back(spawn(h.runtime, lookup(*h.worker, "http://a.test/")));
  }
  for (auto& answer : lookups) {
    EXPECT_EQ(text(get(answer)), platform_error(quellor::kWorkerUnavailable));
  }
  EXPECT_EQ(h.worker->in_flight->size(), 0u);
  EXPECT_TRUE(fake.calls().empty());
}

TEST(ResolverWorker, RunsOnThreadQuellorUntilTheLastSenderGoes) {
  FakeResolve fake;
  WorkerHarness h(fake);
  auto answer = spawn(h.runtime, lookup(*h.worker, "http://a.test/"));
  EXPECT_EQ(text(get(answer)), "HTTP a.test:1");
  EXPECT_EQ(fake.threads(), std::vector<std::string>{"quellor"});
  // A copy of the handle is another sender: the thread runs on while it lives.
  std::optional<ResolverWorkerHandle> copy = *h.worker;
  h.worker.reset();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.thread_alive.expired());
  copy.reset();
  EXPECT_TRUE(eventually([&] { return h.thread_alive.expired(); }));
}

TEST(ResolverWorker, SpawnFailureNamesTheSystemsReason) {
  FakeResolve fake;
  auto started = quellor::start_resolver_worker(
      fake.function(), [](std::string_view name, std::function<void()>) {
        EXPECT_EQ(name, "quellor");
        return common::Expected<void, std::string>(
            common::fail(std::string("Resource temporarily unavailable")));
      });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "failed to spawn proxy resolver worker: Resource temporarily unavailable");
}

// ---- Through the resolver ---------------------------------------------------------------------

// Starts the worker thread for real (or fails as told), counting the starts and the threads
// that have finished.
struct CountingSpawn {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> finished = std::make_shared<std::atomic<int>>(0);
  std::optional<std::string> failure;

  quellor::SpawnThread function() const {
    return [calls = calls, finished = finished, failure = failure](
               std::string_view name,
               std::function<void()> body) -> common::Expected<void, std::string> {
      ++*calls;
      if (failure) {
        return common::fail(*failure);
      }
      return quellor::spawn_detached_thread(name, [body = std::move(body), finished] {
        body();
        ++*finished;
      });
    };
  }
};

constexpr char kConfigUrl[] = "http://config.test/proxy.pac";

// A resolver whose answers come from a configured script ("PROXY c:1"), on a one-thread runtime.
// As with WorkerHarness, the end of the test lets go of the resolver and waits for its worker
// thread to finish before the runtime goes.
struct ResolverHarness {
  explicit ResolverHarness(std::optional<std::string> spawn_failure = std::nullopt) {
    spawner.failure = std::move(spawn_failure);
    fakes.platform->set_settings(settings(false, kConfigUrl));
    fakes.set_download(kConfigUrl, pac("config"));
    fakes.set_answer(pac("config"), "PROXY c:1");
    quellor::ResolverServices services = fakes.services();
    services.spawn_worker = spawner.function();
    resolver = ProxyResolver::create({}, services);
  }
  ~ResolverHarness() {
    resolver.reset();
    const int started = spawner.failure ? 0 : spawner.calls->load();
    EXPECT_TRUE(eventually([&] { return spawner.finished->load() == started; }));
  }

  kit::Runtime runtime{one_thread()};
  Fakes fakes;
  CountingSpawn spawner;
  std::shared_ptr<ProxyResolver> resolver;
};

TEST(ResolveAsync, UrlWithoutHostAndCachedAnswersNeedNoWorker) {
  ResolverHarness h;
  auto no_host = spawn(h.runtime, h.resolver->resolve_async(url("foo://user:secret@/x")));
  EXPECT_EQ(text(get(no_host)), "error: invalid URL for proxy resolution: foo://user:***@/x");
  ASSERT_TRUE(h.resolver->resolve(url("http://a.test/")));
  auto hit = spawn(h.runtime, h.resolver->resolve_async(url("http://a.test/#other")));
  EXPECT_EQ(text(get(hit)), "HTTP c:1");
  EXPECT_EQ(*h.spawner.calls, 0);
  EXPECT_EQ(h.fakes.evaluations().size(), 1u);
}

TEST(ResolveAsync, SpawnFailureIsKeptAndAnswered) {
  ResolverHarness h("Resource temporarily unavailable");
  for (const char* target : {"http://a.test/", "http://b.test/"}) {
    auto answer = spawn(h.runtime, h.resolver->resolve_async(url(target)));
    EXPECT_EQ(text(get(answer)),
              platform_error("failed to spawn proxy resolver worker: Resource temporarily "
                             "unavailable"));
  }
  EXPECT_EQ(*h.spawner.calls, 1);
  // Blocking resolution does not need the worker.
  EXPECT_EQ(text(h.resolver->resolve(url("http://a.test/"))), "HTTP c:1");
}

TEST(ResolveAsync, LookupsDifferingByFragmentOrCredentialsShareOneResolution) {
  ResolverHarness h;
  auto gate = std::make_shared<Gate>();
  h.fakes.gate_evaluations(gate);
  auto first = spawn(h.runtime, h.resolver->resolve_async(url("http://a.test/p?q#one")));
  auto second = spawn(h.runtime, h.resolver->resolve_async(url("http://user:pw@a.test/p?q#two")));
  settle(h.runtime);
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  gate->open();
  EXPECT_EQ(text(get(first)), "HTTP c:1");
  EXPECT_EQ(text(get(second)), "HTTP c:1");
  EXPECT_EQ(h.fakes.evaluations().size(), 1u);
  EXPECT_EQ(*h.spawner.calls, 1);
}

TEST(ResolveAsync, LookupAfterASettingsChangeIsASeparateRequest) {
  ResolverHarness h;
  auto gate = std::make_shared<Gate>();
  h.fakes.gate_evaluations(gate);
  auto before = spawn(h.runtime, h.resolver->resolve_async(url("http://a.test/")));
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  h.fakes.platform->notify_change();
  auto after = spawn(h.runtime, h.resolver->resolve_async(url("http://a.test/")));
  settle(h.runtime);
  gate->open();
  EXPECT_EQ(text(get(before)), "HTTP c:1");
  EXPECT_EQ(text(get(after)), "HTTP c:1");
  EXPECT_EQ(h.fakes.evaluations().size(), 2u);
}

TEST(ResolveAsync, ResolveThatThrowsIsAnsweredAndTheNextUrlIsServed) {
  ResolverHarness h;
  h.fakes.on_evaluate([](const std::string& target) {
    if (target == "http://throws.test/") {
      throw std::runtime_error("evaluation blew up");
    }
  });
  auto thrown = spawn(h.runtime, h.resolver->resolve_async(url("http://throws.test/")));
  EXPECT_EQ(text(get(thrown)), platform_error(quellor::kWorkerPanicked));
  auto next = spawn(h.runtime, h.resolver->resolve_async(url("http://next.test/")));
  EXPECT_EQ(text(get(next)), "HTTP c:1");
  EXPECT_FALSE(h.resolver->cached(url("http://throws.test/")));
}

TEST(ResolveAsync, AbandonedLeaderAfterQueuingStillFillsTheCache) {
  ResolverHarness h;
  auto gate = std::make_shared<Gate>();
  h.fakes.gate_evaluations(gate);
  auto [cancel, cancelled] = kit::make_oneshot<bool>();
  auto leader = spawn(h.runtime, abandonable(h.resolver->resolve_async(url("http://a.test/")),
                                             std::move(cancelled)));
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  cancel.send(true);
  EXPECT_EQ(get(leader), "abandoned");
  gate->open();
  EXPECT_TRUE(eventually([&] { return h.resolver->cached(url("http://a.test/")).has_value(); }));
  auto later = spawn(h.runtime, h.resolver->resolve_async(url("http://a.test/")));
  EXPECT_EQ(text(get(later)), "HTTP c:1");
  EXPECT_EQ(h.fakes.evaluations().size(), 1u);
}

TEST(ResolveAsync, ResolverDroppedBeforeTheRequestIsServed) {
  ResolverHarness h;
  std::weak_ptr<ProxyResolver> weak = h.resolver;
  auto gate = std::make_shared<Gate>();
  h.fakes.gate_evaluations(gate);
  auto first = spawn(h.runtime, h.resolver->resolve_async(url("http://a.test/")));
  ASSERT_TRUE(gate->wait_for_arrivals(1));
  auto second = spawn(h.runtime, h.resolver->resolve_async(url("http://b.test/")));
  settle(h.runtime);
  // The worker's resolution in progress is all that keeps the resolver now.
  h.resolver.reset();
  EXPECT_FALSE(weak.expired());
  gate->open();
  EXPECT_EQ(text(get(first)), "HTTP c:1");
  EXPECT_EQ(text(get(second)), platform_error(quellor::kResolverDropped));
  EXPECT_TRUE(weak.expired());
}

}  // namespace
