// Request dispatch: the ping binding, context control, and the error path that ends the worker.
#include "dispatch/worker_dispatcher.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "protocol/control_reply.h"
#include "protocol/packet_codec.h"

namespace morvek {

bool WorkerDispatcher::dispatch_packet(const Packet& request, ReplyList& replies) {
  replies.clear();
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
      case PacketKind::kHistory:
      case PacketKind::kTailRequest:
        error = handle_data_packet(request, replies);
        break;
      default:  // the worker's own kinds
        error = Error::kInvalidPacket;
        break;
    }
  }
  if (error) {
    replies.push_back(make_error_reply(request, *error));
  }
  return true;
}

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
  if (MaybeError error = check_sequence(context.lanes, request, LaneDirection::kInbound)) {
    return error;
  }
  if (MaybeError error = factory_(context.session)) {
    return error;
  }
  if (!context.session) {
    return Error::kWorkerUnavailable;
  }
  contexts_.emplace(id, std::move(context));
  last_created_context_id_ = id;
  replies.push_back(make_ok_reply(request, control_op_name(ControlOp::kCreate)));
  return std::nullopt;
}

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
      context.session->reset();
      // Configured and explicit history stay: the client configures once per context.
      context.history_set = false;
      context.stream_started = false;
      replies.push_back(make_ok_reply(request, control_op_name(ControlOp::kReset)));
      return std::nullopt;
    case ControlOp::kClose: {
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
  return Error::kInvalidPacket;
}

MaybeError WorkerDispatcher::handle_data_packet(const Packet& request, ReplyList& /*replies*/) {
  if (MaybeError error = check_binding(request)) {
    return error;
  }
  if (!contexts_.contains(request.header.context_id)) {
    return Error::kContextClosed;
  }
  // Audio, history and tail handling on an open context need the audio intake and the inference
  // pipeline, which this worker does not carry yet; until then such a request ends the worker.
  return Error::kWorkerUnavailable;
}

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
  Packet reply = make_reply_packet(request, PacketKind::kOkReply, sequence, ok_reply_text(op, id));
  if (MaybeError error = check_sequence(*lanes, reply, LaneDirection::kOutbound)) {
    return make_error_reply(request, *error);
  }
  return Reply{std::move(reply), false};
}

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

}  // namespace morvek
