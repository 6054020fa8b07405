// PcmPort: the speech-animation port behind the animation commands, registered once at start-up:
// its try-only gate, the one stream it may hold, the cancel slot, and the rules the commands share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "animation_worker/async_worker_session.h"
#include "common/error.h"
#include "kit/asio.h"
#include "kit/try_gate.h"
#include "morvek/animation_pack.h"
#include "morvek/client_status.h"
#include "morvek/morvek_request.h"

namespace client {

class App;

namespace animation {

// The codes of the PCM commands.
inline constexpr common::Code kPcmNotInstalled{"animation_pcm_not_installed"};
inline constexpr common::Code kPcmFailed{"animation_pcm_failed"};
inline constexpr common::Code kPcmCancelled{"animation_pcm_cancelled"};
inline constexpr common::Code kPcmInvalidConfig{"animation_pcm_invalid_config"};
inline constexpr common::Code kPcmRateRejected{"animation_pcm_rate_rejected"};
inline constexpr common::Code kPcmOwnerRejected{"animation_pcm_owner_rejected"};
inline constexpr common::Code kPcmInvalidStream{"animation_pcm_invalid_stream"};
inline constexpr common::Code kPcmInvalidHistory{"animation_pcm_invalid_history"};
inline constexpr common::Code kPcmConfigRejected{"animation_pcm_config_rejected"};
inline constexpr common::Code kPcmBusy{"animation_pcm_busy"};
inline constexpr common::Code kPcmRequiresBytes{"animation_pcm_requires_bytes"};
inline constexpr common::Code kPcmInvalidFrame{"animation_pcm_invalid_frame"};
inline constexpr common::Code kPcmNotStarted{"animation_pcm_not_started"};
inline constexpr common::Code kPcmTooLong{"animation_pcm_too_long"};
inline constexpr common::Code kPcmInvalidPose{"animation_pcm_invalid_pose"};
inline constexpr common::Code kPcmInvalidTail{"animation_pcm_invalid_tail"};
inline constexpr common::Code kResourceDirUnavailable{"resource_dir_unavailable"};

// Owner ids travel through the page's numbers: 1 to 2^53 - 1.
inline constexpr std::uint64_t kMaxOwnerId = 9007199254740991ULL;
// One push carries at most this many samples (16384 bytes).
inline constexpr std::size_t kMaxPushSamples = 4096;
// The binding every stream's worker context is opened with.
inline constexpr std::string_view kStreamBindingId = "00000000-0000-4000-8000-000000000001";
// The worker session epoch of every stream.
inline constexpr std::uint32_t kStreamEpoch = 1;

// The stream the port holds between a successful start and the finish or tail that ends it.
struct ActivePcmStream {
  AsyncWorkerSession session;
  ContextHandle context;
  std::uint64_t samples_pushed = 0;
  std::uint64_t sample_limit = 0;
  std::uint32_t input_rate = 0;
  bool ended = false;  // a drain has ended the stream at the worker
};

// What a cancel can reach: the owner a stream was started with and its session's closed flag.
struct PcmCancelHandle {
  std::optional<std::uint64_t> owner;
  SharedFlag closed;
};

// Where a start finds its pack and how its worker sessions run. The product's are the defaults;
// tests hand in packs of their own.
struct PcmPortEnvironment {
  std::function<std::optional<std::string>(App&)> resource_directory;
  std::function<common::Expected<VerifiedAnimationPack, PackFailure>(std::string_view)> verify_pack;
  OwnerLoop owner_loop;
};

PcmPortEnvironment default_pcm_port_environment();

}  // namespace animation

struct PcmPort {
  // The gate and the port state it guards. Only the holder of the gate's lease reads or changes
  // `stream`.
  struct Shared {
    kit::TryGate gate;
    std::optional<animation::ActivePcmStream> stream;
  };

  PcmPort() : PcmPort(animation::default_pcm_port_environment()) {}
  explicit PcmPort(animation::PcmPortEnvironment env)
      : shared(std::make_shared<Shared>()), environment(std::move(env)) {}

  std::shared_ptr<Shared> shared;
  // Never held across a wait: taken only to read or replace the slot.
  std::mutex cancel_mutex;
  std::optional<animation::PcmCancelHandle> cancel_slot;
  // Replaced by tests before the first command only.
  animation::PcmPortEnvironment environment;
};

namespace animation {

using PacketsOrCode = common::Expected<std::vector<PoseFramePacket>, common::Code>;

// The PCM code of a failed worker call's status, after one "animation_pcm_native_failure:<name>"
// line on standard error.
common::Code pcm_status_code(ClientStatus status);

// The rule after a session has been closed: a close that did not end cleanly wins
// ("animation_pcm_cleanup_failure:<name>" on standard error, "animation_pcm_failed"); otherwise a
// failed outcome goes through pcm_status_code and a good one passes.
template <class T>
common::Expected<T, common::Code> pcm_error_code(common::Expected<T, ClientStatus> outcome,
                                                 ClientStatus close_status);

// Nothing when `owner_id` is in range and the cancel slot holds a handle of exactly that owner;
// otherwise "animation_pcm_owner_rejected".
std::optional<common::Code> check_stream_owner(PcmPort& port, std::uint64_t owner_id);

// Replaces the cancel slot's value; the previous handle is released.
void set_cancel_slot(PcmPort& port, std::optional<PcmCancelHandle> handle);

// Little-endian IEEE-754 singles, four bytes each; a trailing partial value is dropped.
std::vector<float> pcm_bytes_to_floats(std::span<const std::uint8_t> bytes);

// The most samples one PCM request of the stream may carry. Below 10240 Hz a whole push would
// span more than the 6000 resampled samples between two analysis windows and could complete two
// windows in one packet, which the worker refuses; such pushes travel as consecutive packets of
// at most floor(rate x 0.4) - 1 samples.
std::size_t pcm_packet_limit(std::uint32_t input_rate);

// Feeds one push to the stream (the caller holds the gate): the pose-frame packets of all its
// PCM requests in order, or a code. The total grows only when every request succeeded.
kit::Task<PacketsOrCode> push_pcm_bytes(std::vector<float> samples, ActivePcmStream& stream);

// Ends a stream taken out of the port: the end-of-stream call unless a drain made it, then always
// the close.
kit::Task<PacketsOrCode> finish_stream_bytes(ActivePcmStream stream);

// ---- implementation ----

common::Code pcm_cleanup_failure(ClientStatus close_status);

template <class T>
common::Expected<T, common::Code> pcm_error_code(common::Expected<T, ClientStatus> outcome,
                                                 ClientStatus close_status) {
  if (close_status != ClientStatus::ok) {
    return common::fail(pcm_cleanup_failure(close_status));
  }
  if (!outcome) {
    return common::fail(pcm_status_code(outcome.error()));
  }
  return std::move(*outcome);
}

}  // namespace animation
}  // namespace client
