// The worker's protocol state machine: binding, contexts, lanes, and the replies to each request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_intake.h"
#include "common/error.h"
#include "dispatch/lane_table.h"
#include "dispatch/speech_session.h"
#include "protocol/ani2_frame.h"
#include "protocol/control_request.h"
#include "protocol/packet.h"

namespace morvek {

// One reply to write; a terminal reply is the error reply, always last, after which the worker
// ends.
struct Reply {
  Packet packet;
  bool terminal = false;
};

using ReplyList = std::vector<Reply>;

// The only profile a create may name.
inline constexpr std::string_view kSpeechProfileId = "tovik-speech-v1";

// At most this many contexts are open at once.
inline constexpr std::size_t kMaxOpenContexts = 3;

// A context's working buffers for its audio and pose frames. They keep their size from packet to
// packet, so a steady stream allocates nothing; every step overwrites what it reads.
struct ContextBuffers {
  std::vector<float> samples;    // a PCM packet's samples
  std::vector<float> resampled;  // their 15 kHz samples
  std::vector<float> window;     // the window being run
  std::vector<float> default_body_history;
  std::vector<float> default_face_history;
  FramesOut frames;  // the window's pose frames
};

// One open speech context.
struct WorkerContext {
  std::uint32_t epoch = 0;          // of its create, replaced by each reset
  std::uint64_t reply_counter = 0;  // numbers its ok replies; 0 at create and after each reset
  std::string binding_id;           // unique among open contexts
  LaneTable lanes;                  // this context's one lane
  std::unique_ptr<SpeechSession> session;
  AudioIntake intake;
  ContextBuffers buffers;
  bool configured = false;
  bool history_set = false;       // cleared by reset
  bool explicit_history = false;  // never cleared
  bool stream_started = false;    // cleared by reset
};

// Every request passes through dispatch_packet. A refused request gets exactly one error reply,
// every context is dropped and the dispatcher stays failed: the worker ends after writing it.
// Single-threaded; session operations run to completion inside dispatch_packet.
class WorkerDispatcher {
 public:
  void bind_session_factory(SessionFactory factory) { factory_ = std::move(factory); }

  // Empties the list and appends this request's replies in order. False only when the dispatcher
  // had already failed; nothing is appended then. The payload buffers of the replies found in the
  // list are kept for later replies, so a caller that passes the same list every time lets steady
  // streams be answered without allocating.
  bool dispatch_packet(const Packet& request, ReplyList& replies);

  bool failed() const { return failed_; }
  bool bound() const { return bound_; }
  std::size_t open_context_count() const { return contexts_.size(); }

 private:
  MaybeError handle_control_packet(const Packet& request, ReplyList& replies);
  MaybeError handle_ping(const Packet& request, ReplyList& replies);
  MaybeError handle_create(const Packet& request, const ControlRequest& control,
                           ReplyList& replies);
  MaybeError handle_context_control(const Packet& request, const ControlRequest& control,
                                    ReplyList& replies);
  // PCM (kind 3) and end of stream (kind 6).
  MaybeError handle_stream_packet(const Packet& request, ReplyList& replies);
  MaybeError handle_history_packet(const Packet& request, ReplyList& replies);
  MaybeError handle_tail_packet(const Packet& request, ReplyList& replies);

  // A PCM packet may complete at most one analysis window; the end of a stream drains them all.
  enum class EmitMode { kPcm, kDrain };
  MaybeError emit_pose_frames(WorkerContext& context, const Packet& request, ReplyList& replies,
                              EmitMode mode);

  // The checks every data request starts with: the binding, an open context, and the context's
  // epoch. Answers the context, or the error.
  common::Expected<WorkerContext*, Error> data_context(const Packet& request);

  // The binding every request but a ping needs: bound, and non-zero context id, epoch, request id.
  MaybeError check_binding(const Packet& request) const;

  // The ok reply with the next sequence of the request's lane, or the error reply when the
  // lane's counter or rules refuse it.
  Reply make_ok_reply(const Packet& request, std::string_view op);
  Reply make_error_reply(const Packet& request, Error error);

  // A reply packet whose payload holds `size` bytes (of no particular value) in the buffer of an
  // earlier reply when one is spare, preferring one that already holds as many, so that nothing
  // is zero-filled only to be overwritten.
  Packet spare_packet(std::size_t size);
  void keep_payload_buffers(ReplyList& replies);

  SessionFactory factory_;
  std::map<std::uint32_t, WorkerContext> contexts_;
  std::uint32_t last_created_context_id_ = 0;
  LaneTable control_lanes_;
  bool bound_ = false;
  std::uint32_t bound_epoch_ = 0;
  bool failed_ = false;
  std::uint64_t control_reply_counter_ = 0;
  std::vector<std::vector<std::uint8_t>> spare_payloads_;
};

}  // namespace morvek
