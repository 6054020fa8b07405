// The worker client loop: the body of a session's "animation-owner" thread. It starts one worker,
// serves the calls of the asynchronous side one at a time, and shuts the worker down when it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "animation_worker/morvek_client.h"
#include "animation_worker/worker_requests.h"
#include "common/blocking_channel.h"
#include "kit/oneshot.h"
#include "morvek/animation_pack.h"
#include "morvek/client_status.h"
#include "platform/process/child_process.h"

namespace client::animation {

inline constexpr const char* kOwnerThreadName = "animation-owner";

// The ten calls, numbered 0 to 9 in the order of the variant below.
namespace call {
struct OpenContext {
  std::string binding_id;
};
struct Configure {
  ContextHandle handle;
  GenerationSettings settings;
};
struct History {
  ContextHandle handle;
  std::vector<float> source;  // 5 body frames
  std::vector<float> face;    // 4 face frames
};
struct Tail {
  ContextHandle handle;
  std::vector<float> history;  // 5 body frames
  std::vector<float> source;   // 13 body frames
};
struct CloseContext {
  ContextHandle handle;
};
struct PushPcm {
  ContextHandle handle;
  std::uint32_t sample_rate = 0;
  std::vector<float> samples;
};
struct PushPcmAndCollect {
  ContextHandle handle;
  std::uint32_t sample_rate = 0;
  std::vector<float> samples;
};
struct EndStreamAndCollect {
  ContextHandle handle;
};
struct EndStream {
  ContextHandle handle;
};
struct RunUtterance {
  std::vector<float> samples;  // 15 kHz
};
}  // namespace call

using WorkerCall = std::variant<call::OpenContext, call::Configure, call::History, call::Tail,
                                call::CloseContext, call::PushPcm, call::PushPcmAndCollect,
                                call::EndStreamAndCollect, call::EndStream, call::RunUtterance>;

// The success value of a call that returns nothing.
struct WorkerDone {
  friend bool operator==(WorkerDone, WorkerDone) = default;
};

// The 60 frames of a tail call (25620 values).
struct TailFrames {
  std::vector<float> values;
};

// The answer to a call: its success value, or a ClientStatus other than ok.
using WorkerReply = std::variant<ClientStatus, ContextHandle, WorkerDone, TailFrames,
                                 std::vector<PoseFramePacket>, UtteranceResult>;

// One call on the call channel, with the one-shot sender its answer goes to.
struct WorkerCallMessage {
  WorkerCall call;
  kit::OneShotSender<WorkerReply> reply;
};

// Serves one call on the client (collecting, where the call asks for it, only after its request
// succeeded).
WorkerReply serve_worker_call(MorvekClient& client, WorkerCall call);

// Starts the worker and answers `ready` (ok, or the status the start failed with); then serves
// calls until the closed flag is set, the call channel closes, or an answer cannot be delivered
// (which sets the closed flag); then shuts the worker down, clears `busy`, releases the client and
// answers `exit` with the shutdown's status. A failed start answers its status on both senders.
// `busy` is cleared after each call is served and before its answer is sent.
void worker_client_loop(
    common::BlockingReceiver<WorkerCallMessage> calls, VerifiedAnimationPack pack,
    SharedFlag closed, SharedFlag busy, kit::OneShotSender<ClientStatus> ready,
    kit::OneShotSender<ClientStatus> exit, std::uint32_t epoch,
    std::shared_ptr<platform::process::ProcessOps> ops = platform::process::system_process_ops());

}  // namespace client::animation
