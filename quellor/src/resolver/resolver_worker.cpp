// The resolver worker thread, its request queue, the in-flight table and the asynchronous lookup
// that ties them together.
#include "resolver/resolver_worker.h"

#include <exception>
#include <system_error>

#include "common/named_thread.h"
#include "common/stderr_line.h"

namespace quellor {

// ---- ReplyCell --------------------------------------------------------------------------------

ReplyCell::ReplyCell() : ReplyCell(kit::make_watch<Value>(std::nullopt)) {}

ReplyCell::ReplyCell(std::pair<kit::WatchSender<Value>, kit::WatchReceiver<Value>> watch)
    : writer_(std::move(watch.first)), reader_(std::move(watch.second)) {}

kit::WatchReceiver<ReplyCell::Value> ReplyCell::subscribe() const {
  return reader_.subscribe();
}

void ReplyCell::publish(ResolveResult result) {
  std::optional<kit::WatchSender<Value>> writer;
  {
    std::lock_guard lock(mu_);
    writer.swap(writer_);
  }
  if (writer) {
    writer->send(std::move(result));
  }
  // `writer` goes here: the cell is closed after its one value.
}

void ReplyCell::close() {
  // Declared before the lock, so that readers are woken after it is released.
  std::optional<kit::WatchSender<Value>> writer;
  std::lock_guard lock(mu_);
  writer.swap(writer_);
}

// ---- InFlightTable ----------------------------------------------------------------------------

std::size_t InFlightTable::KeyHash::operator()(const Key& k) const {
  const std::size_t h = std::hash<std::string>{}(k.key);
  return h ^
         (std::hash<std::uint64_t>{}(k.generation) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

InFlightTable::Joined InFlightTable::join(const std::string& key, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  auto [at, inserted] = entries_.try_emplace(Key{key, generation});
  if (inserted) {
    at->second = std::make_shared<ReplyCell>();
    return {at->second->subscribe(), at->second};
  }
  return {at->second->subscribe(), nullptr};
}

std::shared_ptr<ReplyCell> InFlightTable::take(const std::string& key, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  auto at = entries_.find(Key{key, generation});
  if (at == entries_.end()) {
    return nullptr;
  }
  std::shared_ptr<ReplyCell> cell = std::move(at->second);
  entries_.erase(at);
  return cell;
}

bool InFlightTable::take_if(const std::string& key, std::uint64_t generation,
                            const std::shared_ptr<ReplyCell>& cell) {
  std::lock_guard lock(mu_);
  auto at = entries_.find(Key{key, generation});
  if (at == entries_.end() || at->second != cell) {
    return false;
  }
  entries_.erase(at);
  return true;
}

void InFlightTable::close_all() {
  std::unordered_map<Key, std::shared_ptr<ReplyCell>, KeyHash> entries;
  {
    std::lock_guard lock(mu_);
    entries.swap(entries_);
  }
  for (auto& entry : entries) {
    entry.second->close();
  }
}

std::size_t InFlightTable::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- InFlightGuard ----------------------------------------------------------------------------

InFlightGuard::InFlightGuard(std::shared_ptr<InFlightTable> table, std::string key,
                             std::uint64_t generation, std::shared_ptr<ReplyCell> cell)
    : table_(std::move(table)),
      key_(std::move(key)),
      generation_(generation),
      cell_(std::move(cell)) {}

InFlightGuard::~InFlightGuard() {
  if (armed_) {
    table_->take_if(key_, generation_, cell_);
    cell_->close();
  }
}

// ---- The request queue ------------------------------------------------------------------------

namespace detail {

// Requests wait in a deque that the worker reads with a blocking wait; the places of the bounded
// queue are counted by a first-in first-out semaphore, which is what lets a task wait for room
// without blocking its runtime thread, and give up its place when it is cancelled.
struct ResolveQueueState {
  explicit ResolveQueueState(std::size_t capacity) : places(capacity) {}

  std::mutex mu;
  std::condition_variable readable;
  std::deque<ResolveRequest> items;
  std::size_t senders = 1;
  bool receiver_open = true;
  kit::Semaphore places;
};

}  // namespace detail

ResolveQueueSender::ResolveQueueSender(std::shared_ptr<detail::ResolveQueueState> st)
    : st_(std::move(st)) {}

ResolveQueueSender::ResolveQueueSender(const ResolveQueueSender& other) : st_(other.st_) {
  if (st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
}

ResolveQueueSender& ResolveQueueSender::operator=(ResolveQueueSender other) noexcept {
  drop();
  st_ = std::move(other.st_);
  return *this;
}

ResolveQueueSender::~ResolveQueueSender() {
  drop();
}

void ResolveQueueSender::drop() {
  if (!st_) {
    return;
  }
  bool last;
  {
    std::lock_guard lock(st_->mu);
    last = --st_->senders == 0;
  }
  if (last) {
    st_->readable.notify_all();
  }
  st_.reset();
}

kit::Task<common::Expected<void, kit::Closed>> ResolveQueueSender::send(ResolveRequest request) {
  // The frame keeps the state alive whatever happens to this sender meanwhile.
  std::shared_ptr<detail::ResolveQueueState> st = st_;
  auto place = co_await st->places.acquire();
  if (!place) {
    co_return common::fail(kit::Closed{});
  }
  bool queued = false;
  {
    std::lock_guard lock(st->mu);
    if (st->receiver_open) {
      st->items.push_back(std::move(request));
      queued = true;
    }
  }
  if (!queued) {
    co_return common::fail(kit::Closed{});  // the unused place goes back with `place`
  }
  // The worker gives the place back when it takes the request.
  place->forget();
  st->readable.notify_one();
  co_return common::Expected<void, kit::Closed>{};
}

ResolveQueueReceiver::ResolveQueueReceiver(std::shared_ptr<detail::ResolveQueueState> st)
    : st_(std::move(st)) {}

ResolveQueueReceiver::~ResolveQueueReceiver() {
  (void)close();
}

std::optional<ResolveRequest> ResolveQueueReceiver::recv() {
  if (!st_) {
    return std::nullopt;
  }
  std::unique_lock lock(st_->mu);
  st_->readable.wait(lock, [&] { return !st_->items.empty() || st_->senders == 0; });
  if (st_->items.empty()) {
    return std::nullopt;
  }
  ResolveRequest request = std::move(st_->items.front());
  st_->items.pop_front();
  lock.unlock();
  st_->places.add_permits(1);
  return request;
}

std::vector<ResolveRequest> ResolveQueueReceiver::close() {
  std::vector<ResolveRequest> left;
  if (!st_) {
    return left;
  }
  {
    std::lock_guard lock(st_->mu);
    st_->receiver_open = false;
    for (ResolveRequest& request : st_->items) {
      left.push_back(std::move(request));
    }
    st_->items.clear();
  }
  st_->places.close();
  st_.reset();
  return left;
}

std::pair<ResolveQueueSender, ResolveQueueReceiver> make_resolve_queue(std::size_t capacity) {
  auto st = std::make_shared<detail::ResolveQueueState>(capacity == 0 ? 1 : capacity);
  return {ResolveQueueSender(st), ResolveQueueReceiver(st)};
}

// ---- The worker thread ------------------------------------------------------------------------

namespace {

ResolveResult serve(const WorkerResolve& resolve, const common::ParsedUrl& url) {
  try {
    std::optional<ResolveResult> result = resolve(url);
    if (!result) {
      return common::fail(ProxyError::platform(std::string(kResolverDropped)));
    }
    return std::move(*result);
  } catch (...) {
    // The thread's edge for one resolution: the failure is answered and the next request served.
    return common::fail(ProxyError::platform(std::string(kWorkerPanicked)));
  }
}

struct WorkerJob {
  ResolveQueueReceiver requests;
  WorkerResolve resolve;
  std::shared_ptr<InFlightTable> in_flight;
};

// The thread's edge. Should the loop itself fail, nothing will serve the queue any more: senders
// are refused from then on, and every waiting lookup is told at once instead of waiting for an
// answer that cannot come.
void run_worker(WorkerJob& job) noexcept {
  try {
    resolver_worker_main(job.requests, job.resolve, *job.in_flight);
  } catch (const std::exception& e) {
    try {
      (void)common::write_stderr_line("thread " + std::string(kResolverWorkerThreadName) +
                                      " failed: " + e.what());
    } catch (...) {
    }
  } catch (...) {
    (void)common::write_stderr_line("thread quellor failed");
  }
  try {
    (void)job.requests.close();
    job.in_flight->close_all();
  } catch (...) {
  }
}

}  // namespace

void resolver_worker_main(ResolveQueueReceiver& requests, const WorkerResolve& resolve,
                          InFlightTable& in_flight) {
  for (;;) {
    std::optional<ResolveRequest> request = requests.recv();
    if (!request) {
      return;
    }
    ResolveResult result = serve(resolve, request->url);
    if (std::shared_ptr<ReplyCell> cell = in_flight.take(request->key, request->generation)) {
      cell->publish(std::move(result));
    }
  }
}

common::Expected<void, std::string> spawn_detached_thread(std::string_view name,
                                                          std::function<void()> body) {
  try {
    common::NamedThread thread(std::string(name), std::move(body));
    thread.detach();
  } catch (const std::system_error& e) {
    return common::fail(e.code().message());
  }
  return {};
}

common::Expected<ResolverWorkerHandle, std::string> start_resolver_worker(
    WorkerResolve resolve, const SpawnThread& spawn) {
  auto [sender, receiver] = make_resolve_queue(kResolveQueueCapacity);
  auto in_flight = std::make_shared<InFlightTable>();
  // The thread body must be copyable and the receiver is not, so the thread shares the job.
  auto job =
      std::make_shared<WorkerJob>(WorkerJob{std::move(receiver), std::move(resolve), in_flight});
  auto body = [job] { run_worker(*job); };
  auto started = spawn ? spawn(kResolverWorkerThreadName, body)
                       : spawn_detached_thread(kResolverWorkerThreadName, body);
  if (!started) {
    return common::fail(std::string(kWorkerSpawnFailed) + started.error());
  }
  return ResolverWorkerHandle{std::move(sender), std::move(in_flight)};
}

// ---- The asynchronous lookup ------------------------------------------------------------------

// GCC 12 pairs the aligned allocation inside Asio's frame operator new with the frame's operator
// delete on the ramp's unwinding path and reports a mismatch that is not there: Asio releases the
// frame with the matching aligned delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
kit::Task<ResolveResult> resolve_on_worker(ResolverWorkerHandle worker, std::string key,
                                           std::uint64_t generation, common::ParsedUrl url) {
  InFlightTable::Joined joined = worker.in_flight->join(key, generation);
  if (joined.led) {
    InFlightGuard guard(worker.in_flight, key, generation, joined.led);
    // A named request: GCC 12 mishandles a braced temporary handed to a coroutine inside co_await.
    ResolveRequest request{key, generation, std::move(url)};
    auto queued = co_await worker.requests.send(std::move(request));
    if (!queued) {
      const ProxyError unavailable = ProxyError::platform(std::string(kWorkerUnavailable));
      (void)worker.in_flight->take_if(key, generation, joined.led);
      joined.led->publish(common::fail(unavailable));
      guard.disarm();
      co_return common::fail(unavailable);
    }
    // From here on only the worker removes the entry.
    guard.disarm();
  }
  auto changed = co_await joined.reply.changed();
  if (!changed) {
    co_return common::fail(ProxyError::platform(std::string(kWorkerStopped)));
  }
  ReplyCell::Value value = joined.reply.borrow();
  if (!value) {
    co_return common::fail(ProxyError::platform(std::string(kWorkerNoResult)));
  }
  co_return std::move(*value);
}
#pragma GCC diagnostic pop

}  // namespace quellor
