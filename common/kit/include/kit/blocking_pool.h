// The blocking pool: threads for work that blocks, grown on demand so that a long wait never
// holds up other work.
#pragma once

#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/named_thread.h"
#include "kit/asio.h"
#include "kit/detail/run_posted.h"
#include "kit/job.h"
#include "kit/oneshot.h"

namespace kit {

struct BlockingPoolOptions {
  // Threads are started when work arrives and no thread is idle, up to this many; beyond it work
  // queues until a thread is free.
  std::size_t max_threads = 256;
  // An idle thread ends after this long without work.
  std::chrono::milliseconds keep_alive{10000};
  // Thread names are this prefix, "-" and a number (cut to the system's 15 bytes).
  std::string name = "blocking";
};

// Registered as a service of the runtime's execution context, so that a task finds it through
// its own executor (run_blocking below).
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx);
  BlockingPool(asio::execution_context& ctx, BlockingPoolOptions options);
  ~BlockingPool() override;

  // Runs job on a pool thread: an idle one, or a new one. False once the pool is shut down (the
  // job is dropped unrun).
  bool post(Job job);

  // Takes no more work, drops the jobs not yet started and joins every thread (a running job
  // ends by its own deadline).
  void stop();

  // Threads alive now, busy or idle.
  std::size_t thread_count() const;

 private:
  void shutdown() override { stop(); }
  void serve(std::size_t index);
  void reap_locked(std::vector<common::NamedThread>& out);

  const BlockingPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable work_ready_;
  std::deque<Job> queue_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::size_t next_index_ = 0;
  std::map<std::size_t, common::NamedThread> threads_;
  std::vector<std::size_t> finished_;  // threads that ended on their own and await their join
};

// Runs f on the blocking pool of the calling task's execution context and resumes the task with
// its result. TaskError::failed when f threw; TaskError::unavailable when the pool is shut down or
// dropped the job unrun. Cancelling the waiting task lets f run on to its end; its result is
// then dropped.
template <class F>
auto run_blocking(F f) -> Task<Expected<std::invoke_result_t<F&>, TaskError>> {
  Executor ex = co_await asio::this_coro::executor;
  BlockingPool& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  co_return co_await detail::run_posted([&pool](Job job) { return pool.post(std::move(job)); },
                                        std::move(f));
}

}  // namespace kit
