// The PAC worker thread: one engine per current script, requests served one at a time in queue
// order, each answered through its own one-slot reply channel that the caller waits on for a
// bounded time.
#include "pac/pac_worker.h"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "common/blocking_channel.h"
#include "common/named_thread.h"
#include "common/stderr_line.h"
#include "types/invalid_url.h"
#include "types/ip_address.h"
#include "types/pac_result.h"
#include "types/url_for_pac_script.h"

namespace quellor {

namespace {

constexpr char kThreadGone[] = "PAC worker thread is gone";

// The script's result text, or the error the caller gets.
using PacReply = common::Expected<std::string, ProxyError>;

using CreateEngine = std::function<common::Expected<PacEngine, PacEngineError>()>;

}  // namespace

// Shared by the waiting callers and the worker thread.
struct PacWorkerCounters {
  std::atomic<std::uint64_t> next{0};
  // Written by the worker before it sends the reply of that request.
  std::atomic<std::uint64_t> completed{0};
  // Only ever raised.
  std::atomic<std::uint64_t> abandoned{0};
};

// Moved through the queue; the worker owns it until it has replied.
struct PacRequest {
  common::BlockingSender<PacReply> reply;
  // The request URL in the form scripts are given.
  std::string script_url;
  // The request URL's host as serialised (an IPv6 literal keeps its brackets).
  std::string host;
  // The resolver's own address; absent when it has none.
  std::optional<std::string> local_address;
  PacScript script;
  std::uint64_t sequence = 0;
};

namespace {

// What the worker keeps from one request to the next.
struct WorkerState {
  // The current script; empty before the first request.
  PacScript script;
  // The display text of the current script's failed load; empty when it loaded.
  std::optional<std::string> load_failure;
  // Present exactly when the current script loaded.
  std::optional<PacEngine> engine;
  // The local address last applied to the engine.
  std::optional<std::string> local_address;
};

// Identity first: the resolver normally passes the very object it cached.
bool same_script(const PacScript& current, const PacScript& offered) {
  return current == offered || (current && offered && *current == *offered);
}

// Makes the offered script the current one, in a new engine.
void switch_script(WorkerState& state, const PacScript& script, const CreateEngine& create_engine) {
  state.engine.reset();
  state.local_address.reset();
  state.load_failure.reset();
  if (auto created = create_engine(); !created) {
    state.load_failure = created.error().display();
  } else if (auto loaded = created->load_script(*script, "<pac>", true); !loaded) {
    state.load_failure = loaded.error().display();
  } else {
    state.engine.emplace(std::move(*created));
  }
  state.script = script;
}

void apply_local_address(WorkerState& state, const std::optional<std::string>& local_address) {
  if (!local_address) {
    if (state.local_address) {
      state.engine->set_my_ip_override(std::nullopt);
      state.local_address.reset();
    }
    return;
  }
  if (state.local_address == local_address) {
    return;
  }
  // A text that is no address clears the override, so that myIpAddress probes by itself.
  state.engine->set_my_ip_override(parse_ip_address(*local_address));
  state.local_address = local_address;
}

PacReply answer(WorkerState& state, const PacRequest& request, const CreateEngine& create_engine) {
  if (!state.script || !same_script(state.script, request.script)) {
    switch_script(state, request.script, create_engine);
  }
  // A failed load is not retried while requests keep bringing the same script.
  if (state.load_failure) {
    return common::fail(ProxyError::evaluation(*state.load_failure));
  }
  apply_local_address(state, request.local_address);
  auto result = state.engine->find_proxy(request.script_url, request.host);
  if (result) {
    return std::move(*result);
  }
  if (result.error().kind() == PacEngineError::Kind::TimeLimit) {
    return common::fail(ProxyError::timeout());
  }
  return common::fail(ProxyError::evaluation(result.error().display()));
}

// Serves requests until the queue closes; the state, the engine included, goes with it.
void serve_requests(common::BlockingReceiver<PacRequest>& requests, PacWorkerCounters& counters,
                    const CreateEngine& create_engine) {
  WorkerState state;
  for (;;) {
    // No time limit: the queue's closing is this wait's way out.
    auto request = requests.recv();
    if (!request) {
      return;
    }
    PacReply reply = answer(state, *request, create_engine);
    counters.completed.store(request->sequence);
    // The slot is always free; a caller that gave up is simply not there to read it.
    (void)request->reply.try_send(std::move(reply));
  }
}

struct WorkerJob {
  common::BlockingReceiver<PacRequest> requests;
  std::shared_ptr<PacWorkerCounters> counters;
  CreateEngine create_engine;
};

// The thread's edge. A failure ends the thread for good: the request in hand and every queued one
// are dropped with their reply channels, so their callers, and every later one, learn that the
// worker is gone.
void run_worker(WorkerJob& job) noexcept {
  try {
    serve_requests(job.requests, *job.counters, job.create_engine);
  } catch (const std::exception& e) {
    try {
      common::write_stderr_line("thread " + std::string(kPacWorkerThreadName) +
                                " failed: " + e.what());
    } catch (...) {
    }
  } catch (...) {
    (void)common::write_stderr_line("thread quellor-pac-native failed");
  }
  job.requests.close();
}

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* pac_thread_main(void* raw) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(raw));
  try {
    common::set_current_thread_name(start->name);
    start->body();
  } catch (...) {
    // Nothing may leave the thread; the body reports its own failures.
  }
  return nullptr;
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return now;
  }
  if (timeout >= Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

void raise_to(std::atomic<std::uint64_t>& value, std::uint64_t at_least) {
  std::uint64_t seen = value.load();
  while (seen < at_least && !value.compare_exchange_weak(seen, at_least)) {
  }
}

}  // namespace

common::Expected<void, std::string> spawn_pac_thread(std::string_view name,
                                                     std::function<void()> body) {
  auto start = std::make_unique<ThreadStart>(ThreadStart{std::string(name), std::move(body)});
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) {
    return common::fail(std::generic_category().message(rc));
  }
  rc = pthread_attr_setstacksize(&attr, kPacWorkerStackBytes);
  if (rc == 0) {
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  }
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, pac_thread_main, start.get());
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return common::fail(std::generic_category().message(rc));
  }
  // The thread owns it now.
  (void)start.release();
  return {};
}

// The started worker: the sending end of its queue and the counters it shares with its thread.
class PacWorker {
 public:
  PacWorker(common::BlockingSender<PacRequest> requests,
            std::shared_ptr<PacWorkerCounters> counters)
      : requests_(std::move(requests)), counters_(std::move(counters)) {}

  common::Expected<ProxyList, ProxyError> evaluate(std::chrono::nanoseconds timeout,
                                                   PacScript script, std::string script_url,
                                                   std::string host,
                                                   std::optional<std::string> local_address) {
    // Still busy with a request nobody waits for: queueing behind it would only cost time.
    if (counters_->completed.load() < counters_->abandoned.load()) {
      return common::fail(ProxyError::timeout());
    }
    auto [reply_sender, reply_receiver] = common::make_blocking_channel<PacReply>(1);
    std::uint64_t sequence = 0;
    {
      // Numbers are taken in the order requests enter the queue, so the worker finishes them in
      // rising order: `completed` then never falls below a request already answered, and a caller
      // that gave up cannot leave the worker looking busy for good.
      std::lock_guard lock(submit_);
      sequence = counters_->next.fetch_add(1) + 1;
      PacRequest request{std::move(reply_sender),  std::move(script_url), std::move(host),
                         std::move(local_address), std::move(script),     sequence};
      if (!requests_.try_send(std::move(request))) {
        return common::fail(ProxyError::evaluation(kThreadGone));
      }
    }
    auto reply = reply_receiver.recv_until(deadline_after(timeout));
    if (!reply) {
      if (reply.error() == common::RecvError::timed_out) {
        raise_to(counters_->abandoned, sequence);
        return common::fail(ProxyError::timeout());
      }
      // The thread ended holding the request.
      return common::fail(ProxyError::evaluation(kThreadGone));
    }
    if (!*reply) {
      return common::fail(std::move(reply->error()));
    }
    return parse_pac_result(**reply);
  }

  PacWorkerCounts counts() const {
    return {counters_->next.load(), counters_->completed.load(), counters_->abandoned.load()};
  }

 private:
  common::BlockingSender<PacRequest> requests_;
  std::shared_ptr<PacWorkerCounters> counters_;
  std::mutex submit_;
};

PacWorkerSlot::PacWorkerSlot(PacWorkerOptions options) : options_(std::move(options)) {
  if (!options_.create_engine) {
    options_.create_engine = [] { return PacEngine::create(); };
  }
  if (!options_.spawn) {
    options_.spawn = spawn_pac_thread;
  }
}

PacWorkerSlot::~PacWorkerSlot() = default;

common::Expected<PacWorker*, ProxyError> PacWorkerSlot::worker() {
  if (PacWorker* started = started_.load(std::memory_order_acquire)) {
    return started;
  }
  const std::lock_guard lock(start_mutex_);
  if (worker_) {
    return worker_.get();
  }
  auto [requests, receiver] = common::make_blocking_channel<PacRequest>(common::kUnboundedCapacity);
  auto counters = std::make_shared<PacWorkerCounters>();
  // The body must be copyable; the receiver is not, so the thread shares the job.
  auto job =
      std::make_shared<WorkerJob>(WorkerJob{std::move(receiver), counters, options_.create_engine});
  if (auto spawned = options_.spawn(kPacWorkerThreadName, [job] { run_worker(*job); }); !spawned) {
    return common::fail(
        ProxyError::evaluation("failed to spawn PAC worker thread: " + spawned.error()));
  }
  worker_ = std::make_unique<PacWorker>(std::move(requests), std::move(counters));
  started_.store(worker_.get(), std::memory_order_release);
  return worker_.get();
}

common::Expected<ProxyList, ProxyError> PacWorkerSlot::evaluate(
    const PacEvalConfig& config, const PacScript& script, const common::ParsedUrl& url,
    std::optional<std::string> local_address) {
  if (!url.has_host()) {
    return common::fail(invalid_url_error(url));
  }
  std::string host(url.host());
  std::string script_url = url_for_pac_script(url);
  // config.engine: every selector names the embedded engine, the only one there is.
  auto started = worker();
  if (!started) {
    return common::fail(std::move(started.error()));
  }
  PacScript offered = script ? script : std::make_shared<const std::string>();
  return (*started)->evaluate(config.timeout, std::move(offered), std::move(script_url),
                              std::move(host), std::move(local_address));
}

std::optional<PacWorkerCounts> PacWorkerSlot::counts() const {
  if (const PacWorker* started = started_.load(std::memory_order_acquire)) {
    return started->counts();
  }
  return std::nullopt;
}

common::Expected<ProxyList, ProxyError> evaluate_pac(const PacEvalConfig& config,
                                                     const PacScript& script,
                                                     const common::ParsedUrl& url,
                                                     std::optional<std::string> local_address) {
  // Never destroyed: the worker lives until the process ends, and callers on other threads may
  // still evaluate while the process exits.
  static PacWorkerSlot* const process_slot = new PacWorkerSlot();
  return process_slot->evaluate(config, script, url, std::move(local_address));
}

}  // namespace quellor
