// Tests of the runtime, its blocking pool and the bridge to the UI thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../tests/support/eventually.h"
#include "common/named_thread.h"
#include "kit/blocking_pool.h"
#include "kit/notifier.h"
#include "kit/runtime.h"
#include "kit/time.h"
#include "kit/ui_thread.h"
#include "kit_test_support.h"

namespace {

using namespace std::chrono_literals;
using kit::Task;
using kit::TaskError;
using kit_test::run;
using test_support::eventually;
using test_support::kPatience;
using Clock = std::chrono::steady_clock;

Task<std::string> thread_name() {
  co_return common::current_thread_name();
}

TEST(Runtime, TasksRunOnNamedWorkerThreadsAndReportFailures) {
  kit::Runtime rt(kit_test::options(2));
  EXPECT_EQ(run(rt, thread_name()).rfind("kit-test-", 0), 0u);

  std::promise<kit::Expected<int, TaskError>> failed;
  rt.spawn(
      []() -> Task<int> {
        throw std::runtime_error("handler bug");
        co_return 0;
      }(),
      [&](kit::Expected<int, TaskError> r) { failed.set_value(r); });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(f.get().error(), TaskError::failed);

  // Work posted from another thread (the UI thread, say) runs on a worker.
  std::promise<std::string> where;
  std::thread([&] {
    EXPECT_TRUE(rt.post([&] { where.set_value(common::current_thread_name()); }));
  }).join();
  auto w = where.get_future();
  ASSERT_EQ(w.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(w.get().rfind("kit-test-", 0), 0u);
}

TEST(BlockingPool, SixteenSimultaneousLongWaitsDoNotStarveOtherWork) {
  constexpr int kWaits = 16;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int left = 0;
  bool release = false;
  int saw_all_together = 0;
  bool beside_the_waits = false;  // whether the extra work ran while all sixteen waited
  std::atomic<int> finished{0};
  auto long_wait = [&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Every wait here has a deadline: on a pool that cannot run all 16 at once the test fails
    // instead of hanging.
    cv.wait_for(lock, kPatience, [&] { return arrived == kWaits || release; });
    if (arrived == kWaits)
      ++saw_all_together;
    cv.wait_for(lock, kPatience, [&] { return release; });
    ++left;
  };
  // Made after what its jobs use, so that its shutdown joins them while all of that still lives.
  kit::Runtime rt(kit_test::options(2));
  // However the test ends, the waits are let go, so that a failure does not wait them out.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      {
        std::lock_guard lock(mu);
        release = true;
      }
      cv.notify_all();
    }
  } release_at_end{mu, cv, release};
  for (int i = 0; i < kWaits; ++i) {
    rt.spawn(
        [](auto job) -> Task<void> {
          auto r = co_await kit::run_blocking(job);
          EXPECT_TRUE(r);
        }(long_wait),
        [&](auto) { ++finished; });
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return arrived == kWaits; }))
        << "only " << arrived << " of " << kWaits << " waits ran at once";
  }
  // With all sixteen still blocked, more blocking work is served: it runs while they all wait.
  // (Queued behind them instead, it would run only once one of them had ended.)
  auto name = run(rt, kit::run_blocking([&] {
                    std::lock_guard lock(mu);
                    beside_the_waits = arrived == kWaits && left == 0;
                    return common::current_thread_name();
                  }),
                  kPatience);
  ASSERT_TRUE(name);
  EXPECT_TRUE(beside_the_waits) << "the work waited for a long wait to end";
  EXPECT_EQ(name->rfind("blocking-", 0), 0u) << *name;
  EXPECT_GE(rt.blocking_pool().thread_count(), static_cast<std::size_t>(kWaits));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return finished == kWaits; }));
  EXPECT_EQ(finished.load(), kWaits);
  std::lock_guard lock(mu);
  EXPECT_EQ(saw_all_together, kWaits);
}

TEST(BlockingPool, FailuresCancellationAndIdleThreadsRetiring) {
  kit::RuntimeOptions o = kit_test::options(2);
  o.blocking.keep_alive = 50ms;
  kit::Runtime rt(o);
  auto thrown = run(rt, kit::run_blocking([]() -> int { throw std::runtime_error("disk"); }));
  EXPECT_EQ(thrown.error(), TaskError::failed);

  // The waiting task can give up; the blocking work runs on to its end by itself. The work ends
  // only when the test lets it (or after a minute, should the wait wrongly sit it out), so that
  // the wait is seen to end first however slowly the machine runs.
  std::atomic<bool> job_done{false};
  std::promise<void> let_job_end;
  std::shared_future<void> job_may_end = let_job_end.get_future().share();
  auto r = run(rt, kit::with_timeout(kit::run_blocking([&job_done, job_may_end] {
                                       job_may_end.wait_for(60s);
                                       job_done = true;
                                     }),
                                     20ms));
  EXPECT_FALSE(r);
  EXPECT_FALSE(job_done) << "the wait ended only with the work";
  let_job_end.set_value();

  eventually([&] { return job_done && rt.blocking_pool().thread_count() == 0; });
  EXPECT_TRUE(job_done);
  EXPECT_EQ(rt.blocking_pool().thread_count(), 0u) << "idle threads did not retire";
  EXPECT_EQ(run(rt, kit::run_blocking([] { return 42; })).value(), 42);
}

// A UI thread as the shell will provide one: a named thread running posted jobs in order.
class TestUi final : public kit::UiThread {
 public:
  TestUi() : thread_("ui-test", [this] { loop(); }) {}
  ~TestUi() override { stop(); }

  bool post(kit::Job job) override {
    std::lock_guard lock(mu_);
    if (stopped_)
      return false;
    queue_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  // Jobs posted and not yet taken by the loop.
  std::size_t queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // Whether stop() has been asked for.
  bool stopping() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // Ends the loop; jobs still queued are dropped unrun.
  void stop() {
    std::deque<kit::Job> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (queue_.empty()) {
        cv_.wait_for(lock, 100ms);
        continue;
      }
      kit::Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<kit::Job> queue_;
  bool stopped_ = false;
  common::NamedThread thread_;
};

TEST(UiThread, WorkRunsOnTheUiThreadAndAGoneLoopIsReported) {
  kit::Runtime rt(kit_test::options(2));
  TestUi ui;
  auto name = run(rt, kit::run_on_ui(ui, [] { return common::current_thread_name(); }));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "ui-test");
  auto thrown = run(rt, kit::run_on_ui(ui, []() -> int { throw std::runtime_error("widget"); }));
  EXPECT_EQ(thrown.error(), TaskError::failed);

  // A job still queued when the loop ends is dropped: its waiter is told, not left hanging.
  std::promise<void> entered;
  std::promise<void> leave;
  ASSERT_TRUE(ui.post([&] {
    entered.set_value();
    leave.get_future().wait_for(kPatience);
  }));
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  std::promise<kit::Expected<void, TaskError>> queued;
  rt.spawn(kit::run_on_ui(ui, [] {}), [&](auto r) {
    queued.set_value(r ? *r : kit::Expected<void, TaskError>(kit::fail(TaskError::failed)));
  });
  // The job is queued behind the running one, and the loop is told to end while that one runs.
  ASSERT_TRUE(eventually([&] { return ui.queued() == 1; }));
  std::jthread stopper([&] { ui.stop(); });
  EXPECT_TRUE(eventually([&] { return ui.stopping(); }));
  leave.set_value();
  stopper.join();
  auto q = queued.get_future();
  ASSERT_EQ(q.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(q.get().error(), TaskError::unavailable);
  EXPECT_EQ(run(rt, kit::run_on_ui(ui, [] {})).error(), TaskError::unavailable);
}

Task<void> wait_for_ever(const kit::Notifier& never, std::atomic<bool>& waiting) {
  waiting = true;
  co_await never.notified();
}

TEST(Runtime, ShutdownCancelsWaitingTasksAndRefusesNewOnes) {
  kit::Notifier never;
  std::atomic<bool> waiting{false};
  std::promise<kit::Expected<void, TaskError>> ended;
  {
    kit::RuntimeOptions o = kit_test::options(2);
    // Longer than any stall of a busy machine: only a task left waiting makes shutdown take it.
    o.shutdown_grace = std::chrono::duration_cast<std::chrono::milliseconds>(kPatience);
    kit::Runtime rt(o);
    rt.spawn(wait_for_ever(never, waiting),
             [&](kit::Expected<void, TaskError> r) { ended.set_value(r); });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    auto start = Clock::now();
    rt.shutdown();
    EXPECT_LT(Clock::now() - start, o.shutdown_grace) << "shutdown waited out its grace period";
    bool refused = false;
    rt.spawn(kit::sleep_for(1ms), [&](kit::Expected<void, TaskError> r) {
      refused = !r && r.error() == TaskError::unavailable;
    });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(rt.post([] {}));
  }
  auto e = ended.get_future();
  ASSERT_EQ(e.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(e.get().error(), TaskError::failed);
}

}  // namespace
