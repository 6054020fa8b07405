// The context thread, made with pthreads because the standard thread cannot choose its stack size.
#include "lib/startup_thread.h"

#include <pthread.h>

#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "common/named_thread.h"
#include "common/stderr_line.h"

namespace client {

namespace {

struct ContextJob {
  std::function<context::AppContext()> builder;
  std::optional<context::AppContext> result;
};

void* context_thread_main(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  common::set_current_thread_name(kContextThreadName);
  // The thread's edge: a failure of the builder is reported here and becomes the join result.
  try {
    job->result.emplace(job->builder());
  } catch (const std::exception& e) {
    common::write_stderr_line("thread " + std::string(kContextThreadName) +
                              " failed while building the context: " + e.what());
  } catch (...) {
    common::write_stderr_line("thread " + std::string(kContextThreadName) +
                              " failed while building the context");
  }
  return nullptr;
}

}  // namespace

common::Expected<context::AppContext, ContextThreadFailure> build_context_on_startup_thread(
    std::function<context::AppContext()> builder, std::chrono::milliseconds limit) {
  auto job = std::make_unique<ContextJob>();
  job->builder = std::move(builder);

  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    rc = pthread_attr_setstacksize(&attr, kStartupThreadStackBytes);
  }
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, context_thread_main, job.get());
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return common::fail(ContextThreadFailure{ContextThreadFailure::Kind::spawn_failed, rc});
  }

  timespec deadline{};
  clock_gettime(CLOCK_REALTIME, &deadline);
  const auto total_ns = static_cast<long long>(deadline.tv_nsec) +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  deadline.tv_sec += static_cast<time_t>(total_ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(total_ns % 1'000'000'000);
  rc = pthread_timedjoin_np(thread, nullptr, &deadline);
  if (rc != 0) {
    // The thread still runs and owns the job; the process ends on this failure, so both are left.
    // Detached, so that nothing is left waiting for a join should the builder still finish.
    pthread_detach(thread);
    (void)job.release();
    return common::fail(ContextThreadFailure{ContextThreadFailure::Kind::timed_out, rc});
  }
  if (!job->result) {
    return common::fail(ContextThreadFailure{ContextThreadFailure::Kind::builder_failed, 0});
  }
  return std::move(*job->result);
}

}  // namespace client
