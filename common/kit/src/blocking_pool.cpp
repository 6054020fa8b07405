// The on-demand blocking pool.
#include "kit/blocking_pool.h"

#include <system_error>
#include <utility>

namespace kit {

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& ctx)
    : BlockingPool(ctx, BlockingPoolOptions{}) {}

BlockingPool::BlockingPool(asio::execution_context& ctx, BlockingPoolOptions options)
    : asio::execution_context::service(ctx), options_(std::move(options)) {}

BlockingPool::~BlockingPool() {
  stop();
}

bool BlockingPool::post(Job job) {
  std::vector<common::NamedThread> ended;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      return false;
    }
    reap_locked(ended);
    queue_.push_back(std::move(job));
    // Each queued job needs a thread of its own: an idle one if there are enough, else a new
    // one. Counting queued jobs against idle threads (not just "is anyone idle") keeps two
    // quick posts from sharing one idle thread while a third job blocks.
    if (idle_ >= queue_.size()) {
      work_ready_.notify_one();
    } else if (threads_.size() - finished_.size() < options_.max_threads) {
      std::size_t index = next_index_++;
      try {
        threads_.emplace(index, common::NamedThread(options_.name + "-" + std::to_string(index),
                                                    [this, index] { serve(index); }));
      } catch (const std::system_error&) {
        // The system would not start another thread: the job waits for a busy one, unless
        // there is none to take it.
        if (threads_.size() == finished_.size()) {
          queue_.pop_back();
          return false;
        }
      }
    }
  }
  // `ended` joins here, outside the lock: those threads have already returned.
  return true;
}

void BlockingPool::serve(std::size_t index) {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      std::cv_status waited = work_ready_.wait_for(lock, options_.keep_alive);
      --idle_;
      if (waited == std::cv_status::timeout && queue_.empty() && !stopping_) {
        finished_.push_back(index);
        return;
      }
    }
    if (stopping_) {
      return;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // Jobs catch their own failures (run_blocking does); a stray one must not end the thread.
    }
    job = Job();  // drop what the job holds before waiting again
    lock.lock();
  }
}

void BlockingPool::reap_locked(std::vector<common::NamedThread>& out) {
  for (std::size_t index : finished_) {
    auto it = threads_.find(index);
    if (it != threads_.end()) {
      out.push_back(std::move(it->second));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void BlockingPool::stop() {
  std::deque<Job> dropped;
  std::map<std::size_t, common::NamedThread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
    finished_.clear();
  }
  work_ready_.notify_all();
  dropped.clear();  // outside the lock: a dropped job's reply tells its waiter
  for (auto& [index, thread] : threads) {
    thread.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

}  // namespace kit
