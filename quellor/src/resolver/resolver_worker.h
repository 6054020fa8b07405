// The resolver worker: the one plain thread "quellor" that runs blocking resolutions for
// asynchronous callers, the bounded queue in front of it, and the in-flight table through which
// concurrent lookups of one URL share one resolution.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/parsed_url.h"
#include "kit/asio.h"
#include "kit/semaphore.h"
#include "kit/watch.h"
#include "types/proxy_entry.h"
#include "types/proxy_error.h"

namespace quellor {

using ResolveResult = common::Expected<ProxyList, ProxyError>;

inline constexpr std::string_view kResolverWorkerThreadName = "quellor";
// Requests waiting for the worker; a requester finding no room waits for it.
inline constexpr std::size_t kResolveQueueCapacity = 256;

// Platform error texts of asynchronous resolution.
inline constexpr std::string_view kWorkerSpawnFailed = "failed to spawn proxy resolver worker: ";
inline constexpr std::string_view kWorkerUnavailable = "proxy resolver worker is unavailable";
inline constexpr std::string_view kWorkerStopped =
    "proxy resolver worker stopped before returning a result";
inline constexpr std::string_view kWorkerNoResult = "proxy resolver worker returned no result";
inline constexpr std::string_view kResolverDropped =
    "proxy resolver was dropped during async resolution";
inline constexpr std::string_view kWorkerPanicked =
    "proxy resolver worker panicked during resolution";

// One queued lookup.
struct ResolveRequest {
  std::string key;  // result_cache_key of the URL
  std::uint64_t generation = 0;
  common::ParsedUrl url;
};

// A single-value broadcast cell: written once, then closed; every subscriber sees the same value.
// Only the party that took the cell out of the in-flight table writes or closes it.
class ReplyCell {
 public:
  // Empty while no value has been stored.
  using Value = std::optional<ResolveResult>;

  ReplyCell();

  // A reader that wakes at the cell's next change or its closing.
  kit::WatchReceiver<Value> subscribe() const;
  // Stores the result and closes the cell; does nothing once the cell is closed.
  void publish(ResolveResult result);
  // Closes the cell; readers that saw no value learn that none will come.
  void close();

 private:
  explicit ReplyCell(std::pair<kit::WatchSender<Value>, kit::WatchReceiver<Value>> watch);

  std::mutex mu_;
  std::optional<kit::WatchSender<Value>> writer_;
  const kit::WatchReceiver<Value> reader_;
};

// Lookups requested and not yet answered, by key and settings generation.
class InFlightTable {
 public:
  struct Joined {
    kit::WatchReceiver<ReplyCell::Value> reply;
    // The new cell when this caller created the entry (the leader); null for a follower.
    std::shared_ptr<ReplyCell> led;
  };

  // Subscribes to the entry's cell, creating the entry first when there is none.
  Joined join(const std::string& key, std::uint64_t generation);
  // Removes the entry and hands over its cell; null when there is none.
  std::shared_ptr<ReplyCell> take(const std::string& key, std::uint64_t generation);
  // Removes the entry only while it still holds `cell`.
  bool take_if(const std::string& key, std::uint64_t generation,
               const std::shared_ptr<ReplyCell>& cell);
  // Removes every entry and closes its cell.
  void close_all();
  std::size_t size() const;

 private:
  struct Key {
    std::string key;
    std::uint64_t generation;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  mutable std::mutex mu_;
  std::unordered_map<Key, std::shared_ptr<ReplyCell>, KeyHash> entries_;
};

// Held by a leader until its request is queued: dropped while armed (the leader went away while
// waiting for room), it removes the leader's entry and closes its cell, so that no stale entry
// stays behind and the followers stop waiting.
class InFlightGuard {
 public:
  InFlightGuard(std::shared_ptr<InFlightTable> table, std::string key, std::uint64_t generation,
                std::shared_ptr<ReplyCell> cell);
  ~InFlightGuard();
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;

  void disarm() { armed_ = false; }

 private:
  std::shared_ptr<InFlightTable> table_;
  std::string key_;
  std::uint64_t generation_;
  std::shared_ptr<ReplyCell> cell_;
  bool armed_ = true;
};

namespace detail {
struct ResolveQueueState;
}

class ResolveQueueReceiver;

// A sending end of the request queue; copies are further senders. The queue counts as closed for
// the worker once every sender is gone and everything sent has been taken.
class ResolveQueueSender {
 public:
  ResolveQueueSender(const ResolveQueueSender& other);
  ResolveQueueSender(ResolveQueueSender&& other) noexcept = default;
  ResolveQueueSender& operator=(ResolveQueueSender other) noexcept;
  ~ResolveQueueSender();

  // Waits (in arrival order) for room, then queues the request; Closed when the worker is gone.
  // Cancelling the wait gives up the place asked for.
  kit::Task<common::Expected<void, kit::Closed>> send(ResolveRequest request);

 private:
  friend std::pair<ResolveQueueSender, ResolveQueueReceiver> make_resolve_queue(
      std::size_t capacity);
  explicit ResolveQueueSender(std::shared_ptr<detail::ResolveQueueState> st);
  void drop();

  std::shared_ptr<detail::ResolveQueueState> st_;
};

// The worker's end: a blocking wait on a plain thread.
class ResolveQueueReceiver {
 public:
  ResolveQueueReceiver(ResolveQueueReceiver&&) noexcept = default;
  ResolveQueueReceiver& operator=(ResolveQueueReceiver&&) = delete;
  ~ResolveQueueReceiver();

  // The next request; none once every sender is gone and the queue is empty. No time limit:
  // the senders' going away is this wait's way out.
  std::optional<ResolveRequest> recv();
  // Refuses further requests (waiting and later senders get Closed) and returns the ones still
  // queued.
  std::vector<ResolveRequest> close();

 private:
  friend std::pair<ResolveQueueSender, ResolveQueueReceiver> make_resolve_queue(
      std::size_t capacity);
  explicit ResolveQueueReceiver(std::shared_ptr<detail::ResolveQueueState> st);

  std::shared_ptr<detail::ResolveQueueState> st_;
};

// A queue with room for `capacity` requests (at least 1).
std::pair<ResolveQueueSender, ResolveQueueReceiver> make_resolve_queue(std::size_t capacity);

// What the resolver keeps once its worker runs.
struct ResolverWorkerHandle {
  ResolveQueueSender requests;
  std::shared_ptr<InFlightTable> in_flight;
};

// The worker's work for one request: the resolution, or none when the resolver no longer exists.
// An exception it throws is the worker's to contain.
using WorkerResolve = std::function<std::optional<ResolveResult>(const common::ParsedUrl& url)>;

// Starts a detached thread carrying `name` that runs `body`; the error is the system's text.
using SpawnThread = std::function<common::Expected<void, std::string>(std::string_view name,
                                                                      std::function<void()> body)>;

// A detached thread with the default stack size.
common::Expected<void, std::string> spawn_detached_thread(std::string_view name,
                                                          std::function<void()> body);

// Creates the queue and the table and starts the thread "quellor" (with `spawn`, empty meaning
// spawn_detached_thread). The thread ends when every sender is gone. When the thread cannot be
// started: kWorkerSpawnFailed followed by the system's text, and the queue is dropped.
common::Expected<ResolverWorkerHandle, std::string> start_resolver_worker(
    WorkerResolve resolve, const SpawnThread& spawn = {});

// The thread's body: serves requests one at a time in arrival order until the queue closes, and
// hands each result to the waiters of its entry (a result nobody waits for any more is dropped).
// An exception from `resolve` answers kWorkerPanicked and the worker carries on.
void resolver_worker_main(ResolveQueueReceiver& requests, const WorkerResolve& resolve,
                          InFlightTable& in_flight);

// Steps of an asynchronous lookup once the worker runs: join the entry of (key, generation), as
// leader queue the request, then wait for the cell. Safe to abandon at any await point.
kit::Task<ResolveResult> resolve_on_worker(ResolverWorkerHandle worker, std::string key,
                                           std::uint64_t generation, common::ParsedUrl url);

}  // namespace quellor
