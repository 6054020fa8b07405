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
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get().error(), TaskError::failed);

  // Work posted from another thread (the UI thread, say) runs on a worker.
  std::promise<std::string> where;
  std::thread([&] {
    EXPECT_TRUE(rt.post([&] { where.set_value(common::current_thread_name()); }));
  }).join();
  auto w = where.get_future();
  ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(w.get().rfind("kit-test-", 0), 0u);
}

TEST(BlockingPool, SixteenSimultaneousLongWaitsDoNotStarveOtherWork) {
  kit::Runtime rt(kit_test::options(2));
  constexpr int kWaits = 16;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool release = false;
  int saw_all_together = 0;
  auto long_wait = [&] {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    // Every wait here has a deadline: on a pool that cannot run all 16 at once the test fails
    // instead of hanging.
    cv.wait_for(lock, 5s, [&] { return arrived == kWaits || release; });
    if (arrived == kWaits)
      ++saw_all_together;
    cv.wait_for(lock, 5s, [&] { return release; });
  };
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
  std::atomic<int> finished{0};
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
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return arrived == kWaits; }))
        << "only " << arrived << " of " << kWaits << " waits ran at once";
  }
  // With all sixteen still blocked, more blocking work is served at once.
  auto start = Clock::now();
  auto name = run(rt, kit::run_blocking([] { return common::current_thread_name(); }));
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->rfind("blocking-", 0), 0u) << *name;
  EXPECT_GE(rt.blocking_pool().thread_count(), static_cast<std::size_t>(kWaits));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  auto deadline = Clock::now() + 5s;
  while (finished < kWaits && Clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished.load(), kWaits);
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

  auto deadline = Clock::now() + 5s;
  while ((!job_done || rt.blocking_pool().thread_count() != 0) && Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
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
    leave.get_future().wait_for(5s);
  }));
  entered.get_future().wait();
  std::promise<kit::Expected<void, TaskError>> queued;
  rt.spawn(kit::run_on_ui(ui, [] {}), [&](auto r) {
    queued.set_value(r ? *r : kit::Expected<void, TaskError>(kit::fail(TaskError::failed)));
  });
  std::this_thread::sleep_for(20ms);
  std::thread stopper([&] { ui.stop(); });
  std::this_thread::sleep_for(20ms);
  leave.set_value();
  stopper.join();
  auto q = queued.get_future();
  ASSERT_EQ(q.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(q.get().error(), TaskError::unavailable);
  EXPECT_EQ(run(rt, kit::run_on_ui(ui, [] {})).error(), TaskError::unavailable);
}

TEST(Runtime, ShutdownCancelsWaitingTasksAndRefusesNewOnes) {
  kit::Notifier never;
  std::promise<kit::Expected<void, TaskError>> ended;
  {
    kit::Runtime rt(kit_test::options(2));
    rt.spawn(never.notified(), [&](kit::Expected<void, TaskError> r) { ended.set_value(r); });
    std::this_thread::sleep_for(10ms);
    auto start = Clock::now();
    rt.shutdown();
    EXPECT_LT(Clock::now() - start, 1s) << "shutdown waited out its grace period";
    bool refused = false;
    rt.spawn(kit::sleep_for(1ms), [&](kit::Expected<void, TaskError> r) {
      refused = !r && r.error() == TaskError::unavailable;
    });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(rt.post([] {}));
  }
  auto e = ended.get_future();
  ASSERT_EQ(e.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(e.get().error(), TaskError::failed);
}

}  // namespace
