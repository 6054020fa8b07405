// The PAC worker: the one thread that runs every PAC evaluation of the process, and evaluate_pac,
// which hands it a request and waits a bounded time for the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/parsed_url.h"
#include "pac/pac_engine.h"
#include "pac/pac_engine_error.h"
#include "types/proxy_entry.h"
#include "types/proxy_error.h"

namespace quellor {

// A PAC script as the resolver caches it: shared and never changed, so that the worker can tell
// the script it already runs by identity before comparing bytes.
using PacScript = std::shared_ptr<const std::string>;

// What the resolver hands every evaluation.
struct PacEvalConfig {
  // How long the caller waits for the worker's reply.
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
  // The engine selector. The embedded engine is the only one there is, so every value selects it.
  std::uint8_t engine = 0;
};

// The thread's name; the operating system keeps its first 15 bytes.
inline constexpr std::string_view kPacWorkerThreadName = "quellor-pac-native";

// The engine needs more stack than a small default would give (its compiler and executor recurse
// in C), so the worker thread asks for this much whatever the process's limit says.
inline constexpr std::size_t kPacWorkerStackBytes = 8 * 1024 * 1024;

// Starts a detached thread named `name` with kPacWorkerStackBytes of stack that runs `body`; the
// error is the system's text when the thread cannot be started. No exception leaves `body`'s
// thread.
common::Expected<void, std::string> spawn_pac_thread(std::string_view name,
                                                     std::function<void()> body);

struct PacWorkerOptions {
  // Makes each engine the worker needs; empty means PacEngine::create() with its fixed limits.
  std::function<common::Expected<PacEngine, PacEngineError>()> create_engine;
  // Starts the worker thread; empty means spawn_pac_thread. A thread started otherwise must
  // carry the name it is given.
  std::function<common::Expected<void, std::string>(std::string_view name,
                                                    std::function<void()> body)>
      spawn;
};

// The worker's counters as they stand at one moment.
struct PacWorkerCounts {
  std::uint64_t next = 0;       // the last sequence number handed out
  std::uint64_t completed = 0;  // the sequence number of the request finished last
  std::uint64_t abandoned = 0;  // the highest sequence number whose caller stopped waiting
};

class PacWorker;

// Holds the one worker of its owner: unset until the first evaluation that needs it, then never
// replaced. A start that fails leaves it unset, and the next evaluation tries again.
class PacWorkerSlot {
 public:
  explicit PacWorkerSlot(PacWorkerOptions options = {});
  // Closes the request queue: the thread serves what is already queued and then ends.
  ~PacWorkerSlot();
  PacWorkerSlot(const PacWorkerSlot&) = delete;
  PacWorkerSlot& operator=(const PacWorkerSlot&) = delete;

  // Runs the script's entry function for `url` on the worker thread and reads its answer, which
  // may be an empty list. Waits at most config.timeout; while the worker is still busy with a
  // request whose caller gave up, fails at once with Timeout. A null script counts as an empty
  // one. Any number of threads may call it.
  common::Expected<ProxyList, ProxyError> evaluate(const PacEvalConfig& config,
                                                   const PacScript& script,
                                                   const common::ParsedUrl& url,
                                                   std::optional<std::string> local_address);

  // Absent until the worker has started.
  std::optional<PacWorkerCounts> counts() const;

 private:
  // The running worker, starting it first when there is none yet.
  common::Expected<PacWorker*, ProxyError> worker();

  PacWorkerOptions options_;
  mutable std::mutex start_mutex_;
  std::unique_ptr<PacWorker> worker_;
  // Set once, after worker_ is, so that evaluations after the start need no lock.
  std::atomic<PacWorker*> started_{nullptr};
};

// evaluate on the process's one PAC worker, which lives until the process ends.
common::Expected<ProxyList, ProxyError> evaluate_pac(const PacEvalConfig& config,
                                                     const PacScript& script,
                                                     const common::ParsedUrl& url,
                                                     std::optional<std::string> local_address);

}  // namespace quellor
