// Supervision of the worker process: at most one worker in the whole client process (the worker
// slot), starting it from the verified animation pack, shutting it down within bounded waits, and
// the stale-worker list that keeps what would not end until a later start reaps it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "animation_worker/morvek_client.h"
#include "common/error.h"
#include "common/sanitizer_slowdown.h"
#include "morvek/animation_pack.h"
#include "morvek/client_status.h"
#include "platform/process/child_process.h"

namespace client::animation {

// The worker's only argument.
inline constexpr const char* kWorkerArgv0 = "morvek";

// From the start of a spawn until the first ping must have been answered (stretched in the
// sanitizer builds only, as the next).
inline constexpr std::chrono::seconds kWorkerStartDeadline{3 * common::kSanitizerSlowdown};
// Each of the two waits of a shutdown: for the process to be gone, then for the pipe thread.
inline constexpr std::chrono::seconds kShutdownWait{2 * common::kSanitizerSlowdown};
inline constexpr std::chrono::milliseconds kShutdownPoll{5};

// What is left of a client whose worker did not end in time. Destroying it is
// `close_worker_handles`.
struct StaleWorker {
  StaleWorker() = default;
  StaleWorker(const StaleWorker&) = delete;
  StaleWorker& operator=(const StaleWorker&) = delete;
  ~StaleWorker();

  std::optional<WorkerChild> child;
  std::optional<PipeThreadHandle> pipe_thread;
  std::optional<VerifiedAnimationPack> pack;
  bool holds_slot = false;
};

// Starts a worker from the pack (moved in) and waits for its first ping, all within the start
// deadline. Fails with cleanup_incomplete while a stale worker remains, busy while another worker
// holds the slot, cancelled when `closed` is set before the process is created,
// worker_unavailable when the process or its pipe thread cannot be started, or the status of the
// failed ping (timed_out for a silent worker); a failed start has released the pack and, unless a
// stale record holds it, the slot.
common::Expected<std::unique_ptr<MorvekClient>, ClientStatus> spawn_worker_process(
    VerifiedAnimationPack pack, std::uint32_t epoch, SharedFlag closed,
    std::shared_ptr<platform::process::ProcessOps> ops = platform::process::system_process_ops());

// Stops the client's worker: contexts dropped, closed flag set, channels to the pipe thread
// dropped, the process killed and reaped (at most 2 s), the pipe thread joined (at most 2 s more),
// the pack and the slot released. ok, or cleanup_incomplete with whatever did not end left in the
// client; a later call tries again what is left.
ClientStatus shutdown_worker(MorvekClient& client);

// Shuts the client down; what does not end moves, with the slot, into the stale-worker list.
void retire_worker(MorvekClient& client);

// The release of a client (also what its destructor does).
void drop_worker_client(std::unique_ptr<MorvekClient> client);

// Reaps what it can of the stale-worker list, without waiting for any process or thread; true
// when the list is empty afterwards.
bool reap_stale_workers();

// The release of one stale record: its handles closed, its pipe thread let go, its pack released
// and, when it holds it, the slot given back.
void close_worker_handles(StaleWorker& record);

// For diagnostics and tests.
bool worker_slot_taken();
std::size_t stale_worker_count();

}  // namespace client::animation
