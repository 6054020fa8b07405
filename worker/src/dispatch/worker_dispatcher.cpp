// Request dispatch: the ping binding, context control, audio, history and tail requests, and the
// error path that ends the worker.
#include "dispatch/worker_dispatcher.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "common/little_endian.h"
#include "pose/default_history.h"
#include "protocol/control_reply.h"
#include "protocol/finite_values.h"
#include "protocol/packet_codec.h"

namespace morvek {
namespace {

// The tail request's first five frames are the stream's start condition, the other 13 its end.
constexpr std::size_t kTailFirstSourceFrames = 5;

// Reply payload buffers kept at most: a request is answered by a few replies.
constexpr std::size_t kMaxSparePayloads = 8;

// A float payload value by value in little-endian order into `out`; false when the size is no
// multiple of 4.
bool read_floats(std::span<const std::uint8_t> bytes, std::vector<float>& out) {
  // On a bad size, out is left untouched. An empty payload gives an empty vector and true.
  if (bytes.size() % 4 != 0) {
    return false;
  }
  out.resize(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = common::load_le<float>(bytes.data() + 4 * i);
  }
  return true;
}

// Replaces the payload with the values as little-endian floats.
void write_floats(std::vector<std::uint8_t>& payload, std::span<const float> first,
                  std::span<const float> second = {}) {
  // Both spans are written back to back. For example, 2 face and 3 body values make a 20-byte
  // payload, with the face values first.
  payload.resize(4 * (first.size() + second.size()));
  std::uint8_t* out = payload.data();
  for (std::span<const float> values : {first, second}) {
    for (const float v : values) {
      common::store_le<float>(out, v);
      out += 4;
    }
  }
}

}  // namespace

// First takes back the payload buffers of the previous call's replies and empties the list, so the
// caller must be done with them before calling again. Once an error reply has been made, every
// later call returns false and adds nothing. Otherwise any handler error becomes one error reply,
// appended after whatever replies the handler had already pushed.
bool WorkerDispatcher::dispatch_packet(const Packet& request, ReplyList& replies) {
  keep_payload_buffers(replies);
  if (failed_) {
    return false;
  }
  MaybeError error = validate_packet(request);
  if (!error) {
    switch (static_cast<PacketKind>(request.header.kind)) {
      case PacketKind::kControlRequest:
        error = handle_control_packet(request, replies);
        break;
      case PacketKind::kPcm:
      case PacketKind::kEndOfStream:
        error = handle_stream_packet(request, replies);
        break;
      case PacketKind::kHistory:
        error = handle_history_packet(request, replies);
        break;
      case PacketKind::kTailRequest:
        error = handle_tail_packet(request, replies);
        break;
      default:  // the worker's own kinds
        error = Error::kInvalidPacket;
        break;
    }
  }
  // Any error ends the worker, because make_error_reply sets failed_ and drops every context.
  if (error) {
    replies.push_back(make_error_reply(request, *error));
  }
  return true;
}

// Data and context-control requests need a completed ping binding and non-zero context, epoch and
// request ids.
MaybeError WorkerDispatcher::check_binding(const Packet& request) const {
  const WorkerFrameHeader& h = request.header;
  if (!bound_ || h.context_id == 0 || h.epoch == 0 || h.request_id == 0) {
    return Error::kInvalidBinding;
  }
  return std::nullopt;
}

MaybeError WorkerDispatcher::handle_control_packet(const Packet& request, ReplyList& replies) {
  const std::optional<ControlRequest> control = parse_control_request(request.payload);
  if (!control) {
    return Error::kInvalidPacket;
  }
  // Ping comes before check_binding because it is the request that makes the binding.
  if (control->op == ControlOp::kPing) {
    return handle_ping(request, replies);
  }
  if (MaybeError error = check_binding(request)) {
    return error;
  }
  if (control->op == ControlOp::kCreate) {
    return handle_create(request, *control, replies);
  }
  return handle_context_control(request, *control, replies);
}

// The first ping binds control lane 0 at its epoch. Every later ping must carry that epoch, or
// check_sequence answers stale, and it must carry a strictly larger sequence.
MaybeError WorkerDispatcher::handle_ping(const Packet& request, ReplyList& replies) {
  if (request.header.context_id != 0) {
    return Error::kInvalidBinding;
  }
  if (!bound_) {
    if (MaybeError error = bind_epoch(control_lanes_, 0, request.header.epoch)) {
      return error;
    }
    bound_ = true;
    bound_epoch_ = request.header.epoch;
  }
  if (MaybeError error = check_sequence(control_lanes_, request, LaneDirection::kInbound)) {
    return error;
  }
  replies.push_back(make_ok_reply(request, control_op_name(ControlOp::kPing)));
  return std::nullopt;
}

// Context ids must rise across all creates, including those of contexts already closed. At most
// kMaxOpenContexts may be open, and each open context needs its own binding id. All checks that
// need no new state run before the factory is called.
MaybeError WorkerDispatcher::handle_create(const Packet& request, const ControlRequest& control,
                                           ReplyList& replies) {
  const std::uint32_t id = request.header.context_id;
  if (control.profile_id != kSpeechProfileId || id <= last_created_context_id_ ||
      contexts_.size() >= kMaxOpenContexts) {
    return Error::kInvalidBinding;
  }
  const bool binding_in_use =
      std::any_of(contexts_.begin(), contexts_.end(),
                  [&](const auto& entry) { return entry.second.binding_id == control.binding_id; });
  if (binding_in_use) {
    return Error::kInvalidBinding;
  }
  if (!factory_) {
    return Error::kResourceMissing;
  }
  // The context is only inserted once everything has passed, so a refused create leaves nothing.
  WorkerContext context;
  context.epoch = request.header.epoch;
  context.binding_id = control.binding_id;
  if (MaybeError error = bind_epoch(context.lanes, id, request.header.epoch)) {
    return error;
  }
  // The create request is the first inbound packet of the new lane, so its sequence becomes the
  // baseline for the context's later requests.
  if (MaybeError error = check_sequence(context.lanes, request, LaneDirection::kInbound)) {
    return error;
  }
  if (MaybeError error = factory_(context.session)) {
    return error;
  }
  // A factory that reports success but leaves the slot empty is answered as unavailable.
  if (!context.session) {
    return Error::kWorkerUnavailable;
  }
  contexts_.emplace(id, std::move(context));
  last_created_context_id_ = id;
  replies.push_back(make_ok_reply(request, control_op_name(ControlOp::kCreate)));
  return std::nullopt;
}

// A reset advances the lane's epoch before the sequence check. The reset request therefore carries
// the new epoch, its sequence opens the fresh lane, and outbound sequences restart at 0. A reset
// to an epoch not larger than the current one is stale. Other ops are checked against the current
// epoch inside check_sequence.
MaybeError WorkerDispatcher::handle_context_control(const Packet& request,
                                                    const ControlRequest& control,
                                                    ReplyList& replies) {
  const std::uint32_t id = request.header.context_id;
  auto it = contexts_.find(id);
  if (it == contexts_.end()) {
    return Error::kContextClosed;
  }
  WorkerContext& context = it->second;
  if (control.op == ControlOp::kReset) {
    if (MaybeError error = advance_epoch(context.lanes, id, request.header.epoch)) {
      return error;
    }
    context.epoch = request.header.epoch;
    context.reply_counter = 0;
  }
  if (MaybeError error = check_sequence(context.lanes, request, LaneDirection::kInbound)) {
    return error;
  }
  switch (control.op) {
    case ControlOp::kConfigure:
      if (MaybeError error = context.session->configure(control.settings)) {
        return error;
      }
      context.configured = true;
      replies.push_back(make_ok_reply(request, control_op_name(ControlOp::kConfigure)));
      return std::nullopt;
    case ControlOp::kReset:
      // The session, the assembler and the resampler are cleared together, so the next stream cuts
      // windows from absolute sample 0 again.
      context.session->reset();
      // The resampler keeps its input rate: a stream after a reset must use the same one.
      context.intake.assembler.reset_chunk_assembler();
      context.intake.resampler.reset_resampler();
      // Configured and explicit history stay: the client configures once per context.
      context.history_set = false;
      context.stream_started = false;
      replies.push_back(make_ok_reply(request, control_op_name(ControlOp::kReset)));
      return std::nullopt;
    case ControlOp::kClose: {
      // The session is destroyed before the reply. The close reply is built before the erase
      // because make_ok_reply answers a missing context with an error reply.
      context.session.reset();
      // Built while the context still exists, so it carries the context's next sequence.
      Reply reply = make_ok_reply(request, control_op_name(ControlOp::kClose));
      contexts_.erase(id);  // the id stays used: a later create must name a larger one
      replies.push_back(std::move(reply));
      return std::nullopt;
    }
    case ControlOp::kPing:
    case ControlOp::kCreate:
      break;
  }
  // Reached only for ping or create, which handle_control_packet routes elsewhere.
  return Error::kInvalidPacket;
}

// Data packets never advance an epoch. They must carry the context's current epoch, so a packet
// from before a reset is stale.
common::Expected<WorkerContext*, Error> WorkerDispatcher::data_context(const Packet& request) {
  if (MaybeError error = check_binding(request)) {
    return common::fail(*error);
  }
  auto it = contexts_.find(request.header.context_id);
  if (it == contexts_.end()) {
    return common::fail(Error::kContextClosed);
  }
  if (it->second.epoch != request.header.epoch) {
    return common::fail(Error::kStaleEpoch);
  }
  return &it->second;
}

// The gates up to check_sequence leave the lane unchanged. Once the sequence is recorded, any
// later failure still ends the worker through the error reply.
MaybeError WorkerDispatcher::handle_stream_packet(const Packet& request, ReplyList& replies) {
  auto found = data_context(request);
  if (!found) {
    return found.error();
  }
  WorkerContext& context = **found;
  if (!context.session) {
    return Error::kWorkerUnavailable;
  }
  // After a reset, a context that once took a history needs a new one before audio.
  if (!context.configured || (context.explicit_history && !context.history_set)) {
    return Error::kInvalidBinding;
  }
  // The payload must hold exactly the byte count the header announces.
  if (request.payload.size() != request.header.payload_length) {
    return Error::kInvalidPacket;
  }
  if (MaybeError error = check_sequence(context.lanes, request, LaneDirection::kInbound)) {
    return error;
  }
  // This is set as soon as the sequence passes and blocks any later history packet until the next
  // reset.
  context.stream_started = true;

  SincResampler& resampler = context.intake.resampler;
  ChunkAssembler& assembler = context.intake.assembler;
  std::vector<float>& resampled = context.buffers.resampled;
  if (request.header.kind == to_wire(PacketKind::kEndOfStream)) {
    // The resampler keeps its rate across resets, so it may still hold one from an earlier stream
    // of this context. A stream whose audio came at 15000 Hz never used it, and flushing it would
    // append the kernel's zero tail to that stream's samples.
    const LaneState& lane = context.lanes.at(request.header.context_id).inbound;
    const bool stream_at_15k = lane.pcm_started && lane.pcm_rate == kIntakeSampleRate;
    // finish_resampling refuses a resampler whose rate was never set, so a stream that only ever
    // came at 15000 Hz skips it.
    if (resampler.input_rate() != 0 && !stream_at_15k) {
      resampled.clear();
      if (MaybeError error = resampler.finish_resampling(resampled)) {
        return error;
      }
      if (!resampled.empty()) {
        if (MaybeError error = assembler.append_15k_samples(resampled)) {
          return error;
        }
      }
    }
    // The windows whose look-ahead reaches past the end now fall due. For example, with 6000
    // samples in total, window 0 needs 11125 samples and now has 6000 + 5125, so it comes out.
    // Window 1 needs 17125, so it does not. kDrain lets one packet emit several windows.
    assembler.set_end_of_stream();
    if (MaybeError error = emit_pose_frames(context, request, replies, EmitMode::kDrain)) {
      return error;
    }
    replies.push_back(make_ok_reply(request, reply_op::kEndStream));
    return std::nullopt;
  }

  std::vector<float>& samples = context.buffers.samples;
  // frame_count must equal the float count; for example, 1920 payload bytes must announce 480
  // frames.
  if (!read_floats(request.payload, samples) || samples.size() != request.header.frame_count ||
      !all_finite(samples)) {
    return Error::kInvalidPacket;
  }
  // 15000 Hz audio bypasses the resampler, which leaves its rate unset.
  if (request.header.sample_rate == kIntakeSampleRate) {
    if (MaybeError error = assembler.append_15k_samples(samples)) {
      return error;
    }
  } else {
    // The first stream not at 15000 Hz fixes the rate, and set_input_rate refuses rates outside
    // 8000..192000.
    if (resampler.input_rate() == 0) {
      if (MaybeError error = resampler.set_input_rate(request.header.sample_rate)) {
        return error;
      }
    } else if (resampler.input_rate() != request.header.sample_rate) {
      return Error::kOutOfOrder;  // the rate is kept across resets, so streams must keep it too
    }
    resampled.clear();
    if (MaybeError error = resampler.resample_to_15k(samples, resampled)) {
      return error;
    }
    // Early packets may yield nothing, because each output waits for 31 input samples to the right
    // of its centre.
    if (!resampled.empty()) {
      if (MaybeError error = assembler.append_15k_samples(resampled)) {
        return error;
      }
    }
  }
  if (MaybeError error = emit_pose_frames(context, request, replies, EmitMode::kPcm)) {
    return error;
  }
  replies.push_back(make_ok_reply(request, reply_op::kPcm));
  return std::nullopt;
}

// Pulls windows from the assembler until none is due, and turns each window into one pose-frames
// packet. The window buffer is sized once, to what next_audio_window demands.
MaybeError WorkerDispatcher::emit_pose_frames(WorkerContext& context, const Packet& request,
                                              ReplyList& replies, EmitMode mode) {
  ContextBuffers& buffers = context.buffers;
  buffers.window.resize(kAudioWindowSamples);
  FramesOut& frames = buffers.frames;
  for (int emitted = 0;; ++emitted) {
    bool produced = false;
    if (MaybeError error = context.intake.assembler.next_audio_window(buffers.window, produced)) {
      return error;
    }
    if (!produced) {
      return std::nullopt;
    }
    // Windows fall due every 6000 samples at 15 kHz, so a packet that adds more than 6000 samples
    // after resampling can complete two windows and is refused here.
    if (mode == EmitMode::kPcm && emitted > 0) {
      return Error::kInvalidPacket;  // one PCM packet completed two windows
    }
    // With a history, the session's stream carries on. Without one, each window is run alone
    // against freshly filled default histories.
    if (context.history_set) {
      if (MaybeError error = context.session->stream_step(buffers.window, frames)) {
        return error;
      }
    } else {
      // Without a history of its own every window of the stream starts from the rest pose.
      fill_default_body_history(buffers.default_body_history);
      fill_default_face_history(buffers.default_face_history);
      if (MaybeError error = context.session->initialize_history(
              buffers.window, buffers.default_body_history, buffers.default_face_history, frames)) {
        return error;
      }
    }
    // The sizes are checked one by one: a wrong split between face and body would still fill the
    // packet's payload exactly.
    if (frames.face.size() != kPoseFrameCount * kFaceValuesPerFrame ||
        frames.body.size() != kPoseFrameCount * kBodyValuesPerFrame) {
      return Error::kInvalidPacket;
    }
    // The header starts as a copy of the request's, so context, epoch and the remaining fields not
    // set below carry over unchanged.
    Packet pose = spare_packet(kPosePayloadLength);
    pose.header = request.header;
    pose.header.version = kFrameVersion;
    pose.header.kind = to_wire(PacketKind::kPoseFrames);
    pose.header.header_length = kFrameHeaderSize;
    pose.header.sample_offset = 0;
    pose.header.sample_rate = kPoseSampleRate;
    pose.header.channels = 0;
    pose.header.reserved = 0;
    pose.header.frame_count = kPoseFrameCount;
    pose.header.values_per_frame = kPoseValuesPerFrame;
    write_floats(pose.payload, frames.face, frames.body);
    pose.header.payload_length = static_cast<std::uint32_t>(pose.payload.size());
    if (MaybeError error = validate_packet(pose)) {
      return error;  // a non-finite value
    }
    // Pose packets take no reply sequence and bypass the outbound lane check that ok replies go
    // through.
    replies.push_back(Reply{std::move(pose), false});
  }
}

// A history may come only once after configuring and before any audio or tail since the last
// reset. Its payload has a fixed length and splits into kHistoryBodyValues body values followed by
// the face values.
MaybeError WorkerDispatcher::handle_history_packet(const Packet& request, ReplyList& replies) {
  auto found = data_context(request);
  if (!found) {
    return found.error();
  }
  WorkerContext& context = **found;
  if (!context.session) {
    return Error::kWorkerUnavailable;
  }
  if (!context.configured || context.history_set || context.stream_started) {
    return Error::kInvalidBinding;
  }
  if (request.payload.size() != kHistoryPayloadLength) {
    return Error::kInvalidPacket;
  }
  if (MaybeError error = check_sequence(context.lanes, request, LaneDirection::kInbound)) {
    return error;
  }
  std::vector<float> values;
  if (!read_floats(request.payload, values)) {
    return Error::kInvalidPacket;
  }
  const std::span<const float> all(values);
  if (MaybeError error = context.session->start_stream(all.first(kHistoryBodyValues),
                                                       all.subspan(kHistoryBodyValues))) {
    return error;
  }
  context.history_set = true;
  // explicit_history survives resets, so after a reset this context needs a new history before
  // audio is accepted.
  context.explicit_history = true;
  replies.push_back(make_ok_reply(request, reply_op::kInitializeHistory));
  return std::nullopt;
}

// Passing check_sequence marks the inbound lane as ended and tailed, so after this only control
// requests pass.
MaybeError WorkerDispatcher::handle_tail_packet(const Packet& request, ReplyList& replies) {
  auto found = data_context(request);
  if (!found) {
    return found.error();
  }
  WorkerContext& context = **found;
  // A tail continues a stream that was started from an explicit history.
  if (!context.session || !context.configured || !context.history_set) {
    return Error::kInvalidBinding;
  }
  if (MaybeError error = check_sequence(context.lanes, request, LaneDirection::kInbound)) {
    return error;
  }
  context.stream_started = true;
  std::vector<float> source;
  // The payload is checked only after its sequence is recorded, so a bad size ends the worker
  // rather than leaving the lane open.
  if (!read_floats(request.payload, source) ||
      source.size() != kTailSourceFrameCount * kBodyValuesPerFrame) {
    return Error::kInvalidPacket;
  }
  const std::span<const float> frames(source);
  // The first five source frames go to the session as its start condition, and the remaining
  // frames as its end.
  constexpr std::size_t kFirst = kTailFirstSourceFrames * kBodyValuesPerFrame;
  std::vector<float> tail;
  if (MaybeError error =
          context.session->tail(frames.first(kFirst), frames.subspan(kFirst), tail)) {
    return error;
  }
  // A wrong size or a non-finite value in the session's output counts as an inference failure, not
  // as a bad packet.
  if (tail.size() != kTailFrameCount * kBodyValuesPerFrame || !all_finite(tail)) {
    return Error::kInferenceFailed;
  }
  Packet frames_out = spare_packet(kTailFramesPayloadLength);
  frames_out.header = request.header;
  frames_out.header.kind = to_wire(PacketKind::kTailFrames);
  frames_out.header.frame_count = kTailFrameCount;
  write_floats(frames_out.payload, tail);
  frames_out.header.payload_length = static_cast<std::uint32_t>(frames_out.payload.size());
  if (MaybeError error = validate_packet(frames_out)) {
    return error;
  }
  replies.push_back(Reply{std::move(frames_out), false});
  replies.push_back(make_ok_reply(request, reply_op::kTail));
  return std::nullopt;
}

// Sequences come from the context's own counter, or from the control counter for id 0, and the
// first value is 0. Each reply is then recorded on the outbound lane, so it must rise strictly
// there. A missing context or an exhausted counter yields an error reply instead, which also ends
// the worker.
Reply WorkerDispatcher::make_ok_reply(const Packet& request, std::string_view op) {
  const std::uint32_t id = request.header.context_id;
  LaneTable* lanes = &control_lanes_;
  std::uint64_t* counter = &control_reply_counter_;
  if (id != 0) {
    auto it = contexts_.find(id);
    if (it == contexts_.end()) {
      return make_error_reply(request, Error::kContextClosed);
    }
    lanes = &it->second.lanes;
    counter = &it->second.reply_counter;
  }
  if (*counter == std::numeric_limits<std::uint64_t>::max()) {
    return make_error_reply(request, Error::kOutOfOrder);
  }
  const std::uint64_t sequence = (*counter)++;
  Packet reply = spare_packet(0);
  append_ok_reply_text(reply.payload, op, id);
  set_reply_header(request, PacketKind::kOkReply, sequence, reply);
  if (MaybeError error = check_sequence(*lanes, reply, LaneDirection::kOutbound)) {
    return make_error_reply(request, *error);
  }
  return Reply{std::move(reply), false};
}

// Any error reply ends the worker: it sets failed_ and drops every context along with its session.
// The reply carries the next counter value without using it up. That value is 0 when the request's
// context and epoch match neither the bound control lane nor an open context.
Reply WorkerDispatcher::make_error_reply(const Packet& request, Error error) {
  failed_ = true;
  const WorkerFrameHeader& h = request.header;
  std::uint64_t sequence = 0;
  if (bound_ && h.context_id == 0 && h.epoch == bound_epoch_) {
    sequence = control_reply_counter_;
  } else if (auto it = contexts_.find(h.context_id);
             it != contexts_.end() && it->second.epoch == h.epoch) {
    sequence = it->second.reply_counter;
  }
  contexts_.clear();
  return Reply{
      make_reply_packet(request, PacketKind::kErrorReply, sequence, error_reply_text(error)), true};
}

Packet WorkerDispatcher::spare_packet(std::size_t size) {
  // The spare buffer that already holds the fewest bytes at or above `size`, so that a short reply
  // leaves the large buffers to the frame packets; else the one with the most room.
  auto chosen = spare_payloads_.end();
  // Example: with spares of 10, 400 and 7300 bytes and a request for 300, 10 is taken first, then
  // 400 replaces it because it holds 300 and 10 does not. 7300 holds too but is larger than 400,
  // so 400 wins. If no spare holds the size, the one with the greatest capacity is chosen.
  for (auto it = spare_payloads_.begin(); it != spare_payloads_.end(); ++it) {
    const bool holds = it->size() >= size;
    if (chosen == spare_payloads_.end()) {
      chosen = it;
    } else if (holds ? (chosen->size() < size || it->size() < chosen->size())
                     : (chosen->size() < size && it->capacity() > chosen->capacity())) {
      chosen = it;
    }
  }
  Packet packet;
  if (chosen != spare_payloads_.end()) {
    packet.payload = std::move(*chosen);
    spare_payloads_.erase(chosen);
  }
  // New bytes are zeroed by resize, while a reused buffer keeps its capacity.
  packet.payload.resize(size);
  return packet;
}

// At most kMaxSparePayloads buffers are kept. Any further buffers, and buffers without capacity,
// are freed when the list is cleared.
void WorkerDispatcher::keep_payload_buffers(ReplyList& replies) {
  for (Reply& reply : replies) {
    if (reply.packet.payload.capacity() > 0 && spare_payloads_.size() < kMaxSparePayloads) {
      spare_payloads_.push_back(std::move(reply.packet.payload));
    }
  }
  replies.clear();
}

}  // namespace morvek
