// send_and_wait, the context requests with their client-side checks, and the whole-utterance run.
#include "animation_worker/worker_requests.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "animation_worker/worker_supervision.h"
#include "morvek/protocol_codec.h"

namespace client::animation {
namespace {

using Clock = std::chrono::steady_clock;

// Every context is created under this epoch, and find_context refuses a handle whose epoch differs
// from its context's with invalid_context.
constexpr std::uint32_t kContextEpoch = 1;
// Inclusive bounds for the PCM sample rate: push_pcm refuses a rate below 8000 or above 192000
// with invalid_configuration.
constexpr std::uint32_t kMinPcmRate = 8000;
constexpr std::uint32_t kMaxPcmRate = 192000;
// Frame counts that tail_request passes to check_pose_frames, for its history and source arguments
// respectively.
constexpr std::size_t kHistoryFrames = 5;
constexpr std::size_t kTailSourceFrames = 13;

// A failure after which the worker cannot be trusted: it is shut down, and a shutdown that leaves
// something behind is what the caller hears.
ClientStatus fail_and_shut_down(MorvekClient& client, ClientStatus status) {
  // The original failure is what the caller hears unless the shutdown itself is incomplete. For
  // example, a timed_out request whose shutdown returns ok answers timed_out, while one whose
  // process would not exit answers cleanup_incomplete.
  const ClientStatus shutdown = shutdown_worker(client);
  return shutdown == ClientStatus::cleanup_incomplete ? shutdown : status;
}

// How every request operation starts: closed (8) once shut down; cancelled (7), after shutting
// the worker down, once the closed flag is set.
std::optional<ClientStatus> refuse_closed(MorvekClient& client) {
  // The shut_down test comes first, so a client already shut down answers closed without a second
  // shutdown, even when the closed flag is also set.
  if (client.shut_down) {
    return ClientStatus::closed;
  }
  if (client.closed->load()) {
    // cancelled is only reported when the shutdown completes; otherwise the shutdown's own status
    // is returned.
    const ClientStatus shutdown = shutdown_worker(client);
    return shutdown == ClientStatus::ok ? ClientStatus::cancelled : shutdown;
  }
  return std::nullopt;
}

// The context a handle stands for: of this client (by the token's address), open, same epoch.
ContextState* find_context(MorvekClient& client, const ContextHandle& handle) {
  // The identity is compared by address, so a handle from another client, or one with no identity,
  // never matches, even when its context id exists here.
  if (!handle.identity || handle.identity.get() != client.identity.get()) {
    return nullptr;
  }
  auto it = client.contexts.find(handle.context_id);
  if (it == client.contexts.end() || it->second.epoch != handle.epoch) {
    return nullptr;
  }
  return &it->second;
}

// Sends a request on the context's id, epoch and next sequence, its deadline counted from now.
ClientStatus send_on_context(MorvekClient& client, const ContextHandle& handle,
                             const ContextState& context, RequestBody body,
                             std::chrono::seconds deadline) {
  // The sequence sent is next_sequence as it is now; each caller increments it only after an ok
  // outcome.
  return send_and_wait(client, handle.context_id, context.epoch, context.next_sequence,
                       std::move(body), Clock::now() + deadline);
}

// Rejects NaN and infinities. It is true for an empty span, so push_pcm tests emptiness on its
// own.
bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Only step counts of exactly 4 pass, and the style limits are inclusive: body_style 82 passes and
// 83 fails.
bool settings_in_bounds(const GenerationSettings& s) {
  // Compared as unsigned, so a negative style is out of bounds too.
  return s.body_steps == 4 && s.face_steps == 4 && static_cast<std::uint32_t>(s.body_style) <= 82 &&
         static_cast<std::uint32_t>(s.face_style) <= 96;
}

}  // namespace

// Refusals before the hand-over, other than on an already shut-down client, all shut the worker
// down.
ClientStatus send_and_wait(MorvekClient& client, std::uint32_t context_id, std::uint32_t epoch,
                           std::uint64_t sequence, RequestBody request,
                           Clock::time_point deadline) {
  if (client.shut_down) {
    return ClientStatus::closed;
  }
  if (client.closed->load()) {
    return fail_and_shut_down(client, ClientStatus::cancelled);
  }
  if (Clock::now() >= deadline) {
    return fail_and_shut_down(client, ClientStatus::timed_out);
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The request id is the counter plus 1, so a counter at its maximum would wrap the id to 0.
  if (sequence == kMax || client.request_counter == kMax) {
    return fail_and_shut_down(client, ClientStatus::sequence_exhausted);
  }
  // shutdown_worker resets this sender; finding it gone still ends in a shutdown and a closed
  // answer.
  if (!client.request_sender) {
    return fail_and_shut_down(client, ClientStatus::closed);
  }
  // The counter is not advanced here. It only takes this id once the outcome has proved ok.
  const std::uint64_t request_id = client.request_counter + 1;
  MorvekRequest message{std::move(request), sequence, request_id, epoch, context_id};
  // At most one request is in flight, so the channel has room unless the pipe thread is gone.
  if (!client.request_sender->try_send(std::move(message))) {
    // A refused hand-over answers busy and, unlike the other failures here, leaves the worker
    // running.
    return ClientStatus::busy;
  }

  ClientStatus outcome;
  // Each recv_until waits until the earlier of the deadline and now plus kWaitSlice, so a closed
  // flag set while waiting is seen within about 5 ms. For example, a 1 s deadline is waited out in
  // about 200 slices. A slice that only times out loops again; a closed reply channel means the
  // pipe thread has ended.
  for (;;) {
    if (client.closed->load()) {
      return fail_and_shut_down(client, ClientStatus::cancelled);
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      return fail_and_shut_down(client, ClientStatus::timed_out);
    }
    auto reply =
        client.reply_receiver.recv_until(std::min<Clock::time_point>(deadline, now + kWaitSlice));
    if (reply) {
      outcome = *reply;
      break;
    }
    if (reply.error() == common::RecvError::closed) {
      return fail_and_shut_down(client, ClientStatus::pipe_closed);
    }
  }

  // A busy outcome from the pipe thread passes through without a shutdown, and the counter keeps
  // its value.
  if (outcome == ClientStatus::busy) {
    return ClientStatus::busy;
  }
  if (outcome != ClientStatus::ok) {
    return fail_and_shut_down(client, outcome);
  }
  // An ok outcome is still discarded if the flag was set or the deadline passed during the wait.
  // The caller then hears cancelled or timed_out and the worker is shut down.
  if (client.closed->load()) {
    return fail_and_shut_down(client, ClientStatus::cancelled);
  }
  if (Clock::now() >= deadline) {
    return fail_and_shut_down(client, ClientStatus::timed_out);
  }
  client.request_counter = request_id;
  return ClientStatus::ok;
}

common::Expected<ContextHandle, ClientStatus> create_request(MorvekClient& client,
                                                             std::string_view binding_id) {
  if (auto refused = refuse_closed(client)) {
    return common::fail(*refused);
  }
  // A non-canonical id and an id already bound to an open context are both refused as
  // invalid_binding, before anything is sent.
  if (!is_canonical_binding_id(binding_id)) {
    return common::fail(ClientStatus::invalid_binding);
  }
  for (const auto& [id, context] : client.contexts) {
    if (context.binding_id == binding_id) {
      return common::fail(ClientStatus::invalid_binding);
    }
  }
  // With three contexts open, a fourth create answers context_limit and leaves the client usable.
  if (client.contexts.size() >= kMaxOpenContexts) {
    return common::fail(ClientStatus::context_limit);
  }
  if (client.context_counter == std::numeric_limits<std::uint32_t>::max()) {
    // Unlike the other client-side refusals here, running out of context ids shuts the worker
    // down.
    return common::fail(fail_and_shut_down(client, ClientStatus::sequence_exhausted));
  }
  // Taken before the request is sent: an id is never used twice, not even after a failed create.
  const std::uint32_t context_id = ++client.context_counter;
  const ClientStatus status =
      send_and_wait(client, context_id, kContextEpoch, 0, request::Create{std::string(binding_id)},
                    Clock::now() + kCreateDeadline);
  if (status != ClientStatus::ok) {
    return common::fail(status);
  }
  ContextState state;
  state.binding_id = std::string(binding_id);
  state.next_sequence = 1;
  state.epoch = kContextEpoch;
  client.contexts.insert_or_assign(context_id, std::move(state));
  // The handle shares the client's identity pointer, which find_context compares by address.
  return ContextHandle{client.identity, context_id, kContextEpoch};
}

ClientStatus configure_request(MorvekClient& client, const ContextHandle& handle,
                               const GenerationSettings& settings) {
  if (auto refused = refuse_closed(client)) {
    return *refused;
  }
  const ContextState* context = find_context(client, handle);
  if (context == nullptr) {
    return ClientStatus::invalid_context;
  }
  // Here the handle is judged before the settings, the reverse of push_pcm's order. The order
  // decides which status a caller gets when both are wrong.
  if (!settings_in_bounds(settings)) {
    return ClientStatus::invalid_configuration;
  }
  const ClientStatus status =
      send_on_context(client, handle, *context, request::Configure{settings}, kControlDeadline);
  if (status != ClientStatus::ok) {
    return status;
  }
  // The context is looked up again after the send instead of reusing the earlier pointer, so the
  // update only touches a context that is still present.
  ContextState* updated = find_context(client, handle);
  if (updated == nullptr) {
    return ClientStatus::invalid_context;
  }
  ++updated->next_sequence;
  // Nothing refuses a second configure, so a later successful one replaces these settings.
  updated->settings = settings;
  return ClientStatus::ok;
}

ClientStatus history_request(MorvekClient& client, const ContextHandle& handle,
                             std::vector<float> source, std::vector<float> face) {
  if (auto refused = refuse_closed(client)) {
    return *refused;
  }
  const ContextState* context = find_context(client, handle);
  if (context == nullptr) {
    return ClientStatus::invalid_context;
  }
  // History is accepted once, only after settings exist, only before any audio, and only in the
  // shape check_initial_history accepts.
  if (!context->settings || context->history_given || context->audio_pushed ||
      !check_initial_history(source, face)) {
    return ClientStatus::invalid_configuration;
  }
  const ClientStatus status =
      send_on_context(client, handle, *context,
                      request::History{std::move(source), std::move(face)}, kControlDeadline);
  if (status != ClientStatus::ok) {
    return status;
  }
  ContextState* updated = find_context(client, handle);
  if (updated == nullptr) {
    return ClientStatus::invalid_context;
  }
  ++updated->next_sequence;
  updated->history_given = true;
  return ClientStatus::ok;
}

ClientStatus push_pcm(MorvekClient& client, const ContextHandle& handle, std::uint32_t sample_rate,
                      std::vector<float> samples) {
  if (auto refused = refuse_closed(client)) {
    return *refused;
  }
  // The arguments are judged before the handle.
  if (samples.empty() || samples.size() > kMaxPcmSamples || sample_rate < kMinPcmRate ||
      sample_rate > kMaxPcmRate || !all_finite(samples)) {
    return ClientStatus::invalid_configuration;
  }
  const ContextState* context = find_context(client, handle);
  if (context == nullptr) {
    return ClientStatus::invalid_context;
  }
  // The first successful push fixes the rate. A later push at a different rate, such as 16000
  // after 15000, is refused.
  if (context->finished || !context->settings ||
      (context->sample_rate && *context->sample_rate != sample_rate)) {
    return ClientStatus::invalid_configuration;
  }
  const std::uint64_t count = samples.size();
  // If the running total would overflow, the push answers sequence_exhausted without a shutdown,
  // since nothing has been sent.
  if (context->samples_pushed > std::numeric_limits<std::uint64_t>::max() - count) {
    return ClientStatus::sequence_exhausted;
  }
  const ClientStatus status = send_on_context(
      client, handle, *context,
      request::Pcm{std::move(samples), sample_rate, context->samples_pushed}, kPcmDeadline);
  if (status != ClientStatus::ok) {
    return status;
  }
  ContextState* updated = find_context(client, handle);
  if (updated == nullptr) {
    return ClientStatus::invalid_context;
  }
  ++updated->next_sequence;
  updated->samples_pushed += count;
  updated->sample_rate = sample_rate;
  // Once audio_pushed is set, history_request refuses this context from then on.
  updated->audio_pushed = true;
  return ClientStatus::ok;
}

ClientStatus end_stream_request(MorvekClient& client, const ContextHandle& handle) {
  if (auto refused = refuse_closed(client)) {
    return *refused;
  }
  const ContextState* context = find_context(client, handle);
  if (context == nullptr) {
    return ClientStatus::invalid_context;
  }
  if (context->finished) {
    return ClientStatus::invalid_configuration;
  }
  const ClientStatus status = send_on_context(
      client, handle, *context, request::EndStream{context->samples_pushed}, kControlDeadline);
  if (status != ClientStatus::ok) {
    return status;
  }
  ContextState* updated = find_context(client, handle);
  if (updated == nullptr) {
    return ClientStatus::invalid_context;
  }
  ++updated->next_sequence;
  return ClientStatus::ok;
}

common::Expected<std::vector<float>, ClientStatus> tail_request(MorvekClient& client,
                                                                const ContextHandle& handle,
                                                                std::vector<float> history,
                                                                std::vector<float> source) {
  if (auto refused = refuse_closed(client)) {
    return common::fail(*refused);
  }
  const ContextState* context = find_context(client, handle);
  if (context == nullptr) {
    return common::fail(ClientStatus::invalid_context);
  }
  // A tail needs history and settings, and is refused once the context has finished. The history
  // must hold 5 pose frames and the source 13.
  if (!context->history_given || !context->settings || context->finished ||
      !check_pose_frames(history, kHistoryFrames) ||
      !check_pose_frames(source, kTailSourceFrames)) {
    return common::fail(ClientStatus::invalid_configuration);
  }
  const ClientStatus status =
      send_on_context(client, handle, *context,
                      request::Tail{std::move(history), std::move(source)}, kTailDeadline);
  if (status != ClientStatus::ok) {
    return common::fail(status);
  }
  ContextState* updated = find_context(client, handle);
  if (updated == nullptr) {
    return common::fail(ClientStatus::invalid_context);
  }
  ++updated->next_sequence;
  updated->audio_pushed = true;
  // The context is marked finished as soon as the worker accepts the tail, before the frames are
  // read. Later PCM, end-of-stream and tail requests are refused even if the frames below are
  // missing.
  updated->finished = true;
  if (!client.tail_receiver) {
    return common::fail(ClientStatus::closed);
  }
  // The pipe thread hands the frames over before it reports the request's outcome.
  auto frames = client.tail_receiver->try_recv();
  if (!frames) {
    // try_recv does not wait, so an ok outcome with no frames waiting answers invalid_reply.
    return common::fail(ClientStatus::invalid_reply);
  }
  return std::move(*frames);
}

ClientStatus close_request(MorvekClient& client, const ContextHandle& handle) {
  if (auto refused = refuse_closed(client)) {
    return *refused;
  }
  const ContextState* context = find_context(client, handle);
  if (context == nullptr) {
    return ClientStatus::invalid_context;
  }
  const ClientStatus status =
      send_on_context(client, handle, *context, request::Close{}, kControlDeadline);
  if (status != ClientStatus::ok) {
    return status;
  }
  if (find_context(client, handle) == nullptr) {
    return ClientStatus::invalid_context;
  }
  // The context is erased only after the worker confirms the close. A failed close has already
  // shut the worker down, which clears every context.
  client.contexts.erase(handle.context_id);
  return ClientStatus::ok;
}

std::vector<PoseFramePacket> collect_pose_frames(MorvekClient& client) {
  std::vector<PoseFramePacket> packets;
  // After a shutdown the receiver is gone, and the result is empty.
  if (!client.frame_receiver) {
    return packets;
  }
  // Drains only what is already queued and never waits for more.
  while (auto packet = client.frame_receiver->try_recv()) {
    packets.push_back(std::move(*packet));
  }
  return packets;
}

common::Expected<UtteranceResult, ClientStatus> run_utterance(MorvekClient& client,
                                                              std::span<const float> samples) {
  // The length is checked before any request, so an empty or oversized utterance creates no
  // context.
  if (samples.empty() || samples.size() > kMaxUtteranceSamples) {
    return common::fail(ClientStatus::invalid_configuration);
  }
  auto handle = create_request(client, kUtteranceBindingId);
  if (!handle) {
    return common::fail(handle.error());
  }

  UtteranceResult result;
  // Packets are collected after each successful push and after the end of stream, so they stay in
  // arrival order.
  auto take_packets = [&] {
    for (PoseFramePacket& packet : collect_pose_frames(client)) {
      result.packets.push_back(std::move(packet));
    }
  };
  ClientStatus status = configure_request(client, *handle, kUtteranceSettings);
  std::size_t offset = 0;
  while (status == ClientStatus::ok && offset < samples.size()) {
    // Chunks are at most kMaxPcmSamples. For example, 10000 samples go as 4096, 4096 and 1808,
    // giving chunks = 3 and samples = 10000.
    const std::size_t count = std::min(kMaxPcmSamples, samples.size() - offset);
    status =
        push_pcm(client, *handle, kUtteranceSampleRate,
                 std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                                    samples.begin() + static_cast<std::ptrdiff_t>(offset + count)));
    if (status == ClientStatus::ok) {
      ++result.chunks;
      result.samples += count;
      offset += count;
      take_packets();
    }
  }
  if (status == ClientStatus::ok) {
    status = end_stream_request(client, *handle);
    if (status == ClientStatus::ok) {
      take_packets();
    }
  }
  // The close is attempted even after a failure. If that failure shut the worker down, the close
  // just answers closed, and the earlier status is the one reported.
  const ClientStatus closed = close_request(client, *handle);
  if (status != ClientStatus::ok) {
    return common::fail(status);
  }
  if (closed != ClientStatus::ok) {
    return common::fail(closed);
  }
  return result;
}

}  // namespace client::animation
