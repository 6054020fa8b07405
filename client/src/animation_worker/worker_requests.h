// The requests of the worker client: one request at a time handed to the pipe thread under its
// deadline, the context operations with the checks the client makes before anything is sent, and
// the whole-utterance run.
//
// Every operation answers a ClientStatus (ok = 255). A request the client's own checks refuse
// (11 to 14, and the 9 of the sample counter) changes nothing and leaves the client usable. Any
// failure of the request itself (but 8 and 15) has shut the worker down; later requests answer
// closed (8). Nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "animation_worker/morvek_client.h"
#include "common/error.h"
#include "common/sanitizer_slowdown.h"
#include "morvek/client_status.h"
#include "morvek/morvek_request.h"

namespace client::animation {

// Request deadlines, counted from just before the request is handed over (stretched in the
// sanitizer builds only).
inline constexpr std::chrono::seconds kCreateDeadline{30 * common::kSanitizerSlowdown};
inline constexpr std::chrono::seconds kPcmDeadline{5 * common::kSanitizerSlowdown};
inline constexpr std::chrono::seconds kTailDeadline{5 * common::kSanitizerSlowdown};
// Configure, history, end of stream, close.
inline constexpr std::chrono::seconds kControlDeadline{1 * common::kSanitizerSlowdown};

// Waiting is done in slices of at most this, so that a set closed flag is seen within about it.
inline constexpr std::chrono::milliseconds kWaitSlice{5};

// At most this many contexts are open on one worker.
inline constexpr std::size_t kMaxOpenContexts = 3;

// The whole-utterance run: its bounds, binding and settings.
inline constexpr std::size_t kMaxUtteranceSamples = 300000;
inline constexpr std::size_t kMaxPcmSamples = 4096;
inline constexpr std::uint32_t kUtteranceSampleRate = 15000;
inline constexpr std::string_view kUtteranceBindingId = "00000000-0000-4000-8000-000000000001";
inline constexpr GenerationSettings kUtteranceSettings{4, 4, 18, 28, 1234};

// What a whole-utterance run gives back.
struct UtteranceResult {
  std::vector<PoseFramePacket> packets;  // in arrival order
  std::uint64_t chunks = 0;              // PCM requests sent
  std::uint64_t samples = 0;             // samples pushed
};

// Hands one request to the pipe thread and waits for its outcome until `deadline`, in slices of
// at most 5 ms. The request id is the client's counter plus 1; it becomes the counter on success.
ClientStatus send_and_wait(MorvekClient& client, std::uint32_t context_id, std::uint32_t epoch,
                           std::uint64_t sequence, RequestBody request,
                           std::chrono::steady_clock::time_point deadline);

common::Expected<ContextHandle, ClientStatus> create_request(MorvekClient& client,
                                                             std::string_view binding_id);
ClientStatus configure_request(MorvekClient& client, const ContextHandle& handle,
                               const GenerationSettings& settings);
ClientStatus history_request(MorvekClient& client, const ContextHandle& handle,
                             std::vector<float> source, std::vector<float> face);
ClientStatus push_pcm(MorvekClient& client, const ContextHandle& handle, std::uint32_t sample_rate,
                      std::vector<float> samples);
ClientStatus end_stream_request(MorvekClient& client, const ContextHandle& handle);
// The 60 tail frames (25620 values).
common::Expected<std::vector<float>, ClientStatus> tail_request(MorvekClient& client,
                                                                const ContextHandle& handle,
                                                                std::vector<float> history,
                                                                std::vector<float> source);
ClientStatus close_request(MorvekClient& client, const ContextHandle& handle);

// Every pose-frame packet waiting in the client's frame channel now, in arrival order, without
// waiting for more.
std::vector<PoseFramePacket> collect_pose_frames(MorvekClient& client);

// Streams 15 kHz samples through one new context: create, configure, PCM in pieces of at most
// 4096 samples (collecting after each), end of stream (collecting again), and always a close once
// the context exists.
common::Expected<UtteranceResult, ClientStatus> run_utterance(MorvekClient& client,
                                                              std::span<const float> samples);

}  // namespace client::animation
