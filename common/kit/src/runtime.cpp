// The asynchronous runtime.
#include "kit/runtime.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace kit {

// Runs an io_context on worker threads and tracks each spawned task. register_task gives a task
// its own strand and cancellation signal and keeps it in tasks_ until task_finished removes it and
// wakes shutdown. shutdown sets stopping_ so that post and register_task refuse new work, cancels
// each task on its own strand, and waits up to the grace period for tasks_ to empty. It then stops
// the worker threads and the blocking pool.
Runtime::Runtime(RuntimeOptions options)
    : options_(std::move(options)),
      io_(static_cast<int>(options_.worker_threads == 0 ? 1 : options_.worker_threads)),
      work_(io_.get_executor()),
      pool_(&asio::make_service<BlockingPool>(io_, options_.blocking)) {
  // A count of zero becomes one thread, the same value given to io_ as its concurrency hint.
  const std::size_t n = options_.worker_threads == 0 ? 1 : options_.worker_threads;
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back(options_.name + "-" + std::to_string(i), [this] {
      for (;;) {
        try {
          // run returns only once io_ is stopped. A throwing handler lands in the catch, and the
          // loop calls run again.
          io_.run();
          return;
        } catch (...) {
          // A handler outside any task threw; the thread keeps serving the others.
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
}

Executor Runtime::executor() {
  return io_.get_executor();
}

bool Runtime::post(Job job) {
  {
    std::lock_guard lock(tasks_mu_);
    if (stopping_) {
      return false;
    }
  }
  asio::post(io_, std::move(job));
  return true;
}

void Runtime::spawn(Task<void> task) {
  spawn(std::move(task), [](const Expected<void, TaskError>&) {});
}

std::shared_ptr<Runtime::TaskSlot> Runtime::register_task() {
  std::lock_guard lock(tasks_mu_);
  if (stopping_) {
    return nullptr;
  }
  auto slot = std::make_shared<TaskSlot>(asio::make_strand(io_));
  tasks_.insert(slot);
  return slot;
}

void Runtime::task_finished(const std::shared_ptr<TaskSlot>& slot) {
  {
    std::lock_guard lock(tasks_mu_);
    tasks_.erase(slot);
  }
  tasks_idle_.notify_all();
}

void Runtime::shutdown() {
  std::vector<std::shared_ptr<TaskSlot>> running;
  {
    std::lock_guard lock(tasks_mu_);
    if (stopped_) {
      return;
    }
    stopping_ = true;
    stopped_ = true;
    running.assign(tasks_.begin(), tasks_.end());
  }
  // Cancellation is delivered on each task's own strand, where the task's waits live.
  for (const std::shared_ptr<TaskSlot>& slot : running) {
    asio::dispatch(slot->strand, [slot] {
      // A task whose completion has already run gets no signal.
      if (!slot->finished) {
        slot->signal.emit(asio::cancellation_type::terminal);
      }
    });
  }
  {
    std::unique_lock lock(tasks_mu_);
    tasks_idle_.wait_for(lock, options_.shutdown_grace, [this] { return tasks_.empty(); });
  }
  work_.reset();
  io_.stop();
  for (common::NamedThread& t : workers_) {
    t.join();
  }
  pool_->stop();
}

}  // namespace kit
