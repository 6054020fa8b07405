// The asynchronous runtime: a few worker threads running tasks, and the blocking pool beside them.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "common/named_thread.h"
#include "kit/asio.h"
#include "kit/blocking_pool.h"
#include "kit/job.h"

namespace kit {

struct RuntimeOptions {
  std::size_t worker_threads = 2;
  // Worker thread names are this prefix, "-" and a number.
  std::string name = "runtime";
  BlockingPoolOptions blocking;
  // How long shutdown() waits for cancelled tasks to end before it stops the threads.
  std::chrono::milliseconds shutdown_grace{2000};
};

// Every task runs on a strand of its own, so a task (with the branches of its races) never runs
// on two threads at once; the kit's primitives rely on that. The runtime must outlive every
// task, channel and timer that uses it.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The executor of the worker threads, for channels and timers made outside a task.
  Executor executor();

  BlockingPool& blocking_pool() { return *pool_; }

  // Runs job on a worker thread; callable from any thread (the UI thread, say). False once the
  // runtime is shut down.
  bool post(Job job);

  // Starts a detached task. A failure that escapes it ends only that task.
  void spawn(Task<void> task);

  // Starts a task; done(Expected<T, TaskError>) runs once on the task's strand when it ends:
  // its value, TaskError::failed when it threw (a cancellation included), or
  // TaskError::unavailable (then on the calling thread) when the runtime is shut down.
  template <class T, class Done>
  void spawn(Task<T> task, Done done);

  // Cancels every running task, waits up to shutdown_grace for them to end, stops the worker
  // threads and the blocking pool. Must not be called from a worker thread. Idempotent.
  void shutdown();

 private:
  using Strand = asio::strand<asio::io_context::executor_type>;
  struct TaskSlot {
    explicit TaskSlot(Strand s) : strand(std::move(s)) {}
    Strand strand;
    asio::cancellation_signal signal;
    bool finished = false;  // touched only on the strand
  };

  std::shared_ptr<TaskSlot> register_task();
  void task_finished(const std::shared_ptr<TaskSlot>& slot);

  RuntimeOptions options_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool* pool_;
  std::vector<common::NamedThread> workers_;

  std::mutex tasks_mu_;
  std::condition_variable tasks_idle_;
  std::unordered_set<std::shared_ptr<TaskSlot>> tasks_;
  bool stopping_ = false;
  bool stopped_ = false;
};

template <class T, class Done>
void Runtime::spawn(Task<T> task, Done done) {
  std::shared_ptr<TaskSlot> slot = register_task();
  if (!slot) {
    done(Expected<T, TaskError>(fail(TaskError::unavailable)));
    return;
  }
  auto finish = [this, slot, done = std::move(done)](std::exception_ptr e,
                                                     auto&&... value) mutable {
    slot->finished = true;
    if (e) {
      done(Expected<T, TaskError>(fail(TaskError::failed)));
    } else if constexpr (std::is_void_v<T>) {
      done(Expected<void, TaskError>());
    } else {
      done(Expected<T, TaskError>(std::move(value)...));
    }
    task_finished(slot);
  };
  asio::co_spawn(slot->strand, std::move(task),
                 asio::bind_cancellation_slot(slot->signal.slot(), std::move(finish)));
}

}  // namespace kit
