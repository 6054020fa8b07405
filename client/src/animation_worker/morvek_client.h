// MorvekClient: the client's record of one live worker process, with the context handles it gives
// out and the records it keeps of each open worker context.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "animation_worker/worker_pipe_thread.h"
#include "common/blocking_channel.h"
#include "morvek/animation_pack.h"
#include "morvek/client_status.h"
#include "morvek/morvek_request.h"
#include "platform/process/child_process.h"

namespace client::animation {

// A boolean shared between threads: the session's closed flag and its busy flag.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag make_shared_flag(bool value = false) {
  return std::make_shared<std::atomic<bool>>(value);
}

// The token of one client. Handles carry a reference to it and are compared by its address only,
// so a handle can never be taken for one of another client, even after that client is gone.
struct ClientIdentity {};

// What the client gives out for one open worker context. Passed by value and never trusted: every
// request checks it against the client's own context map.
struct ContextHandle {
  std::shared_ptr<const ClientIdentity> identity;
  std::uint32_t context_id = 0;
  std::uint32_t epoch = 0;
};

// The client's record of one open context.
struct ContextState {
  std::string binding_id;
  std::optional<GenerationSettings> settings;  // from the last configure that succeeded
  std::optional<std::uint32_t> sample_rate;    // of the first PCM request that succeeded
  std::uint64_t next_sequence = 1;
  std::uint64_t samples_pushed = 0;
  std::uint32_t epoch = 1;
  bool history_given = false;
  bool audio_pushed = false;
  bool finished = false;  // a tail request has ended the stream
};

// The worker process as its client holds it, with the operations that started it (and so know how
// to poll and kill it).
struct WorkerChild {
  platform::process::ChildProcess process;
  std::shared_ptr<platform::process::ProcessOps> ops;
};

// One live worker process and everything that talks to it. Only the worker client thread touches
// it; it shares with the pipe thread nothing but the channels, and with the session's owner the
// closed flag. Destroying it is `drop_worker_client`: the worker is shut down, and what would not
// end is moved to the stale-worker list.
struct MorvekClient {
  MorvekClient() = default;
  MorvekClient(const MorvekClient&) = delete;
  MorvekClient& operator=(const MorvekClient&) = delete;
  ~MorvekClient();

  // Holds only the process handle once the pipes have gone to the pipe thread; standard error is
  // never opened.
  std::optional<WorkerChild> child;
  // One status per request from the pipe thread.
  common::BlockingReceiver<ClientStatus> reply_receiver;
  std::optional<common::BlockingSender<MorvekRequest>> request_sender;
  std::optional<common::BlockingReceiver<PoseFramePacket>> frame_receiver;
  std::optional<common::BlockingReceiver<std::vector<float>>> tail_receiver;
  // Held for the life of the worker, so that none of its verified files changes under it.
  std::optional<VerifiedAnimationPack> pack;
  SharedFlag closed;
  std::shared_ptr<const ClientIdentity> identity;
  std::optional<PipeThreadHandle> pipe_thread;
  std::uint64_t ping_sequence = 0;
  std::uint64_t request_counter = 0;  // the last request id that completed
  std::map<std::uint32_t, ContextState> contexts;
  std::uint32_t epoch = 0;            // the ping carries it
  std::uint32_t context_counter = 0;  // the last context id handed out
  bool shut_down = false;
  bool holds_slot = false;
};

}  // namespace client::animation
