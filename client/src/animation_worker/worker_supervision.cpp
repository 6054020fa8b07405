// The worker slot, the stale-worker list, and the start, shutdown and release of a worker.
#include "animation_worker/worker_supervision.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "animation_worker/worker_requests.h"
#include "common/poison_mutex.h"

namespace client::animation {
namespace {

namespace proc = platform::process;
using Clock = std::chrono::steady_clock;

// 0 free, 1 taken. Taken only by compare-and-exchange, given back by its holder with a store:
// this is what keeps at most one worker of this client alive, counting workers still ending.
std::atomic<std::uint8_t> g_worker_slot{0};

bool take_worker_slot() {
  std::uint8_t expected = 0;
  return g_worker_slot.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
}

void give_back_worker_slot() {
  g_worker_slot.store(0, std::memory_order_release);
}

using StaleList = std::vector<std::unique_ptr<StaleWorker>>;

// Never destroyed: a record may hold a thread still blocked on a worker when the program ends.
common::PoisonMutex<StaleList>& stale_list() {
  static auto* list = new common::PoisonMutex<StaleList>();
  return *list;
}

// Gives the slot back on every way out of a start until the client takes it over.
class SlotHold {
 public:
  SlotHold() = default;
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() {
    if (held_) {
      give_back_worker_slot();
    }
  }
  void take() { held_ = true; }
  bool release() { return std::exchange(held_, false); }

 private:
  bool held_ = false;
};

// Whether a stale record must stay: its process is not yet reaped, or its pipe thread still runs.
// Nothing here waits.
bool stale_record_stays(StaleWorker& record) {
  if (record.child) {
    proc::ProcessOps& ops = *record.child->ops;
    ops.terminate(record.child->process);  // may fail for a process that is already gone
    if (ops.poll(record.child->process) != proc::PollState::exited) {
      return true;
    }
    record.child.reset();
  }
  if (!record.pipe_thread) {
    return false;
  }
  if (!record.pipe_thread->finished()) {
    return true;
  }
  record.pipe_thread->join();  // an abnormal end changes nothing here
  record.pipe_thread.reset();
  return false;
}

}  // namespace

StaleWorker::~StaleWorker() {
  close_worker_handles(*this);
}

MorvekClient::~MorvekClient() {
  retire_worker(*this);
  if (holds_slot) {
    holds_slot = false;
    give_back_worker_slot();
  }
}

void close_worker_handles(StaleWorker& record) {
  record.child.reset();
  record.pipe_thread.reset();  // let go without joining
  record.pack.reset();
  if (record.holds_slot) {
    record.holds_slot = false;
    give_back_worker_slot();
  }
}

bool reap_stale_workers() {
  auto guard = stale_list().lock();
  StaleList& list = guard.value_even_if_poisoned();
  StaleList kept;
  StaleList gone;
  for (auto& record : list) {
    (stale_record_stays(*record) ? kept : gone).push_back(std::move(record));
  }
  list = std::move(kept);
  gone.clear();
  return list.empty();
}

bool worker_slot_taken() {
  return g_worker_slot.load(std::memory_order_acquire) != 0;
}

std::size_t stale_worker_count() {
  auto guard = stale_list().lock();
  return guard.value_even_if_poisoned().size();
}

ClientStatus shutdown_worker(MorvekClient& client) {
  client.shut_down = true;
  client.contexts.clear();  // no close request is sent
  if (client.closed) {
    client.closed->store(true);
  }
  // A pipe thread waiting for a request sees its channel close and ends, closing the worker's
  // standard streams; one waiting on a full frame channel is freed likewise.
  client.request_sender.reset();
  client.frame_receiver.reset();
  client.tail_receiver.reset();

  if (client.child) {
    proc::ProcessOps& ops = *client.child->ops;
    proc::ChildProcess& process = client.child->process;
    if (ops.poll(process) != proc::PollState::exited) {
      ops.terminate(process);  // a failure shows in the polls below
      const auto killed_at = Clock::now();
      for (;;) {
        const proc::PollState state = ops.poll(process);
        if (state == proc::PollState::exited) {
          break;
        }
        if (state == proc::PollState::failed || Clock::now() - killed_at >= kShutdownWait) {
          return ClientStatus::cleanup_incomplete;
        }
        std::this_thread::sleep_for(kShutdownPoll);
      }
    }
    client.child.reset();
  }

  if (client.pipe_thread) {
    const auto waited_from = Clock::now();
    while (!client.pipe_thread->finished()) {
      if (Clock::now() - waited_from >= kShutdownWait) {
        return ClientStatus::cleanup_incomplete;
      }
      std::this_thread::sleep_for(kShutdownPoll);
    }
    PipeThreadHandle handle = std::move(*client.pipe_thread);
    client.pipe_thread.reset();
    if (!handle.join()) {
      return ClientStatus::cleanup_incomplete;
    }
  }

  client.pack.reset();
  if (client.holds_slot) {
    client.holds_slot = false;
    give_back_worker_slot();
  }
  return ClientStatus::ok;
}

void retire_worker(MorvekClient& client) {
  if (shutdown_worker(client) == ClientStatus::ok) {
    return;
  }
  auto record = std::make_unique<StaleWorker>();
  record->child = std::exchange(client.child, std::nullopt);
  record->pipe_thread = std::exchange(client.pipe_thread, std::nullopt);
  record->pack = std::exchange(client.pack, std::nullopt);
  record->holds_slot = std::exchange(client.holds_slot, false);
  auto guard = stale_list().lock();
  guard.value_even_if_poisoned().push_back(std::move(record));
}

void drop_worker_client(std::unique_ptr<MorvekClient> client) {
  client.reset();
}

common::Expected<std::unique_ptr<MorvekClient>, ClientStatus> spawn_worker_process(
    VerifiedAnimationPack pack, std::uint32_t epoch, SharedFlag closed,
    std::shared_ptr<proc::ProcessOps> ops) {
  // Every failure before the client exists releases the pack with this frame.
  if (!reap_stale_workers()) {
    return common::fail(ClientStatus::cleanup_incomplete);
  }
  if (!take_worker_slot()) {
    return common::fail(ClientStatus::busy);
  }
  SlotHold slot;
  slot.take();
  const std::string worker_path = pack.worker_path;
  // Fixed before the process exists; it also bounds the first ping.
  const auto deadline = Clock::now() + kWorkerStartDeadline;
  if (!reap_stale_workers()) {
    return common::fail(ClientStatus::cleanup_incomplete);
  }
  if (!closed) {
    closed = make_shared_flag();
  }
  if (closed->load()) {
    return common::fail(ClientStatus::cancelled);
  }
  // The folder the worker starts in is held open by the pack as the folder of the verified
  // program, so it is entered by that descriptor, never looked up again by name.
  const auto last_slash = worker_path.rfind('/');
  if (worker_path.empty() || worker_path.front() != '/' || last_slash == std::string::npos ||
      last_slash + 1 == worker_path.size() || pack.held_files.size() < 2 || !ops) {
    return common::fail(ClientStatus::worker_unavailable);
  }
  const HeldFile& program = pack.held_files[1];

  proc::ignore_broken_pipe_signal();
  proc::SpawnSpec spec;
  spec.program_fd = program.file.get();
  spec.argv0 = kWorkerArgv0;
  spec.working_directory_fd = program.folders.innermost();
  spec.exec_deadline = deadline;
  // The worker is killed by the kernel when the thread that spawns it ends, so that it never
  // outlives a client that was killed. That thread is the session's owner thread, which shuts its
  // worker down before it ends (a worker that would not end is killed with it, as the reap of the
  // stale list would do): keep the spawn on the thread that owns the worker to its end.
  auto started = ops->spawn(spec);
  if (!started) {
    return common::fail(ClientStatus::worker_unavailable);
  }

  // From here the client owns the process and the slot: releasing it, on any failure below,
  // ends the process and gives the slot back.
  auto client = std::make_unique<MorvekClient>();
  client->child = WorkerChild{std::move(*started), ops};
  client->pack = std::move(pack);
  client->closed = std::move(closed);
  client->identity = std::make_shared<ClientIdentity>();
  client->epoch = epoch;
  client->holds_slot = slot.release();

  auto [request_sender, request_receiver] = common::make_blocking_channel<MorvekRequest>(1);
  auto [reply_sender, reply_receiver] = common::make_blocking_channel<ClientStatus>(1);
  auto [frame_sender, frame_receiver] = common::make_blocking_channel<PoseFramePacket>(4);
  auto [tail_sender, tail_receiver] = common::make_blocking_channel<std::vector<float>>(1);
  client->request_sender = std::move(request_sender);
  client->reply_receiver = std::move(reply_receiver);
  client->frame_receiver = std::move(frame_receiver);
  client->tail_receiver = std::move(tail_receiver);

  platform::files::UniqueFd worker_stdin = std::move(client->child->process.stdin_pipe);
  platform::files::UniqueFd worker_stdout = std::move(client->child->process.stdout_pipe);
  if (!worker_stdin || !worker_stdout) {
    return common::fail(ClientStatus::worker_unavailable);
  }
  try {
    client->pipe_thread = start_pipe_thread(
        PipeThreadEnds{std::move(request_receiver), std::move(tail_sender), std::move(frame_sender),
                       std::move(reply_sender), kWholeFrameChunk, std::move(worker_stdin),
                       std::move(worker_stdout)});
  } catch (const std::system_error&) {
    return common::fail(ClientStatus::worker_unavailable);
  }

  const ClientStatus ping =
      send_and_wait(*client, 0, epoch, client->ping_sequence, request::Ping{}, deadline);
  if (ping != ClientStatus::ok) {
    return common::fail(ping);
  }
  client->ping_sequence = 1;
  return client;
}

}  // namespace client::animation
