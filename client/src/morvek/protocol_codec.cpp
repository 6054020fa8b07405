// The client codec: encoding requests, reading and judging what the worker writes back.
#include "morvek/protocol_codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "common/hex_digit.h"
#include "common/little_endian.h"
#include "common/uuid.h"

namespace client::animation {

namespace wire = ::morvek;
namespace offset = ::morvek::frame_offset;

namespace {

// 61 quaternions of 4 values, starting at value 183, end at 183 + 244 = 427. That is the full
// length of a body frame.
constexpr std::size_t kQuaternionStart = 183;
constexpr std::size_t kQuaternionCount = 61;
constexpr std::size_t kBodyValues = wire::kBodyValuesPerFrame;
constexpr std::size_t kFacePoseValues = wire::kPoseFrameCount * wire::kFaceValuesPerFrame;  // 624
constexpr std::size_t kTailHistoryValues = 5 * kBodyValues;                                 // 2135
constexpr std::size_t kTailSourceValues = 13 * kBodyValues;                                 // 5551
// A quaternion passes when its norm lies between 0.999 and 1.001.
constexpr double kUnitTolerance = 0.001;

// The codes an error reply may carry; "queue_full" is accepted although the worker never sends it.
constexpr std::string_view kErrorReplyCodes[] = {
    "invalid_packet",   "unsupported_version", "invalid_binding",  "stale_epoch",
    "out_of_order",     "context_closed",      "resource_missing", "model_load_failed",
    "inference_failed", "worker_unavailable",  "queue_full",
};

using Bytes = std::vector<std::uint8_t>;

// Each float becomes 4 little-endian bytes, so n values add 4n bytes.
void append_floats(Bytes& out, std::span<const float> values) {
  out.reserve(out.size() + 4 * values.size());
  for (float v : values) {
    common::append_le<float>(out, v);
  }
}

// The text is copied byte for byte, with no escaping; every caller passes fixed text or values
// already checked.
void append_text(Bytes& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// NaN and both infinities fail.
bool all_finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The four components are widened to double before squaring, so the norm carries double precision.
bool unit_in_double(const float* q) {
  const double a = q[0], b = q[1], c = q[2], d = q[3];
  const double norm = std::sqrt(a * a + b * b + c * c + d * d);
  return std::fabs(norm - 1.0) <= kUnitTolerance;  // false for NaN
}

// Squares, sums and roots in float. Near the tolerance's edge, this verdict can differ from
// unit_in_double's.
bool unit_in_float(const float* q) {
  const float norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  return std::fabs(norm - 1.0f) <= static_cast<float>(kUnitTolerance);
}

template <class UnitCheck>
bool frames_have_unit_quaternions(std::span<const float> values, UnitCheck unit) {
  // Walks whole body frames only; a partial frame at the end is never looked at, so callers check
  // the size first.
  for (std::size_t frame = 0; frame + kBodyValues <= values.size(); frame += kBodyValues) {
    for (std::size_t q = 0; q < kQuaternionCount; ++q) {
      if (!unit(values.data() + frame + kQuaternionStart + 4 * q)) {
        return false;
      }
    }
  }
  return true;
}

// ---- reply text reader ----

// The strict reader of one reply object: exactly three members, strings of printable ASCII with
// a few escapes, nothing after the closing brace but whitespace.
class ReplyText {
 public:
  // Holds a view of the payload and a read position; the caller's bytes must outlive the reader.
  explicit ReplyText(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  void skip_whitespace() {
    while (pos_ < bytes_.size() && is_whitespace(bytes_[pos_])) {
      ++pos_;
    }
  }
  // Advances only on a match, so a failed consume leaves the position unchanged.
  bool consume(char c) {
    if (pos_ < bytes_.size() && bytes_[pos_] == static_cast<std::uint8_t>(c)) {
      ++pos_;
      return true;
    }
    return false;
  }
  // The remaining length is size minus position, which cannot wrap because the position never
  // passes the end. No boundary is checked after the literal: "truex" passes here and fails at the
  // following separator.
  bool consume_literal(std::string_view literal) {
    if (bytes_.size() - pos_ < literal.size()) {
      return false;
    }
    for (std::size_t i = 0; i < literal.size(); ++i) {
      if (bytes_[pos_ + i] != static_cast<std::uint8_t>(literal[i])) {
        return false;
      }
    }
    pos_ += literal.size();
    return true;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

  // The decimal text must stand alone: the next byte is whitespace, "," or "}".
  bool consume_number_text(std::string_view digits) {
    // With context 7, "7," and "7 }" pass, while "70" fails because the next byte is '0'. Text
    // ending right after the digits also fails, since a closing brace must still follow.
    if (!consume_literal(digits)) {
      return false;
    }
    if (pos_ == bytes_.size()) {
      return false;
    }
    const std::uint8_t next = bytes_[pos_];
    return is_whitespace(next) || next == ',' || next == '}';
  }

  // Accepts printable ASCII and the escapes read_escape allows, up to kMaxStringLength decoded
  // characters. A control byte or a byte above 0x7E refuses the string.
  std::optional<std::string> read_string() {
    if (!consume('"')) {
      return std::nullopt;
    }
    std::string text;
    while (pos_ < bytes_.size()) {
      const std::uint8_t b = bytes_[pos_++];
      if (b == '"') {
        return text;
      }
      char c;
      if (b == '\\') {
        auto escaped = read_escape();
        if (!escaped) {
          return std::nullopt;
        }
        c = *escaped;
      } else if (b >= 0x20 && b <= 0x7E) {
        c = static_cast<char>(b);
      } else {
        return std::nullopt;
      }
      // The limit counts decoded characters, so a string of 32 passes and a 33rd character refuses
      // it.
      if (text.size() == kMaxStringLength) {
        return std::nullopt;
      }
      text.push_back(c);
    }
    return std::nullopt;  // the payload ended inside the string
  }

 private:
  static constexpr std::size_t kMaxStringLength = 32;

  static bool is_whitespace(std::uint8_t b) {
    return b == ' ' || b == '\t' || b == '\n' || b == '\r';
  }

  std::optional<char> read_escape() {
    if (pos_ >= bytes_.size()) {
      return std::nullopt;
    }
    const std::uint8_t e = bytes_[pos_++];
    if (e == '"' || e == '\\' || e == '/') {
      return static_cast<char>(e);
    }
    if (e != 'u' || bytes_.size() - pos_ < 4) {
      return std::nullopt;
    }
    int value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = common::hex_digit_value(bytes_[pos_++]);
      if (digit < 0) {
        return std::nullopt;
      }
      value = value * 16 + digit;
    }
    if (value < 0x20 || value > 0x7E) {
      return std::nullopt;
    }
    return static_cast<char>(value);
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// ---- header reading ----

struct ReadHeader {
  // The raw bytes are kept beside the decoded fields, for the magic check and the runs of bytes
  // that must all be zero.
  FrameHeaderBytes bytes{};
  wire::WorkerFrameHeader fields;
};

// Only a short read fails here. The header's contents are judged by the caller.
std::optional<ReadHeader> read_header(WorkerOutput& output) {
  ReadHeader h;
  if (!output.read_exact(h.bytes)) {
    return std::nullopt;
  }
  h.fields = wire::read_frame_header_fields(h.bytes);
  return h;
}

bool has_magic_and_version(const FrameHeaderBytes& bytes, const wire::WorkerFrameHeader& fields) {
  return wire::has_frame_magic(bytes) && fields.version == wire::kFrameVersion;
}

// The context id is not part of this test; the callers compare it earlier and call a mismatch
// invalid_reply, not stale.
bool same_binding(const wire::WorkerFrameHeader& h, const MorvekRequest& request) {
  return h.epoch == request.epoch && h.sequence == request.sequence &&
         h.request_id == request.request_id;
}

// A pose-frame packet must answer this very request, with exactly the kind's field values.
bool is_expected_pose_header(const FrameHeaderBytes& bytes, const wire::WorkerFrameHeader& h,
                             const MorvekRequest& request) {
  // The sequence is not compared here; read_pose_frames copies it into the packet for the sink.
  // Magic, version, lengths, context, epoch, request id and every fixed field must match.
  return has_magic_and_version(bytes, h) && h.header_length == wire::kFrameHeaderSize &&
         h.payload_length == wire::kPosePayloadLength && h.context_id == request.context_id &&
         h.epoch == request.epoch && h.sample_offset == 0 &&
         h.sample_rate == wire::kPoseSampleRate && h.channels == 0 && h.reserved == 0 &&
         h.frame_count == wire::kPoseFrameCount &&
         h.values_per_frame == wire::kPoseValuesPerFrame && h.request_id == request.request_id;
}

// The verdicts come in a fixed order: a malformed header gives invalid_reply, then a wrong epoch,
// sequence or request id gives stale_reply. Only then is the payload read, and a short read gives
// pipe_closed.
ClientStatus read_json_reply_fields(WorkerOutput& output, const FrameHeaderBytes& bytes,
                                    const wire::WorkerFrameHeader& h,
                                    const MorvekRequest& request) {
  if (!has_magic_and_version(bytes, h)) {
    return ClientStatus::invalid_reply;
  }
  // Only the ok and error reply kinds carry a text payload.
  const bool text_kind = h.kind == wire::to_wire(wire::PacketKind::kOkReply) ||
                         h.kind == wire::to_wire(wire::PacketKind::kErrorReply);
  // Sample offset, sample rate, channels, reserved, frame count and values per frame.
  const bool zero_fields =
      std::all_of(bytes.begin() + offset::kSampleOffset, bytes.begin() + offset::kRequestId,
                  [](std::uint8_t b) { return b == 0; });
  // payload_length is bounded by kMaxTextPayloadLength before the buffer below is sized from it.
  if (!text_kind || h.payload_length > wire::kMaxTextPayloadLength ||
      h.header_length != wire::kFrameHeaderSize || h.context_id != request.context_id ||
      !zero_fields) {
    return ClientStatus::invalid_reply;
  }
  if (!same_binding(h, request)) {
    return ClientStatus::stale_reply;
  }
  Bytes payload(h.payload_length);
  if (!output.read_exact(payload)) {
    return ClientStatus::pipe_closed;
  }
  // The payload is judged against the op name of the request it answers.
  return parse_worker_reply(payload, h.kind, h.context_id, reply_op_name(request.request));
}

}  // namespace

// Reads until the span is full. Partial reads accumulate, and an empty span succeeds without
// reading.
bool FdWorkerOutput::read_exact(std::span<std::uint8_t> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = ::read(fd_, into.data() + done, into.size() - done);
    if (got < 0) {
      // A read interrupted by a signal is retried, not treated as a failure.
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    // End of file before the span is full counts as a closed pipe.
    if (got == 0) {
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Maps the variant's index to the op name a reply must echo; History answers as
// "initialize_history".
std::string_view reply_op_name(const RequestBody& request) {
  constexpr std::string_view kNames[] = {"ping",  "create", "configure",  "reset",
                                         "close", "pcm",    "end_stream", "initialize_history",
                                         "tail"};
  // Keeps the table the same length as the variant, so index() can never run past it.
  static_assert(std::size(kNames) == std::variant_size_v<RequestBody>);
  return kNames[request.index()];
}

bool is_canonical_binding_id(std::string_view text) {
  return common::is_canonical_uuid_v4(text);
}

// Each request is checked before encoding. Text requests become fixed JSON, while PCM, history and
// tail requests become raw little-endian floats.
common::Expected<std::vector<std::uint8_t>, ClientStatus> encode_request_payload(
    const MorvekRequest& message) {
  using R = common::Expected<Bytes, ClientStatus>;
  return std::visit(
      [](const auto& r) -> R {
        using T = std::decay_t<decltype(r)>;
        Bytes out;
        if constexpr (std::is_same_v<T, request::Ping>) {
          append_text(out, R"({"op":"ping"})");
        } else if constexpr (std::is_same_v<T, request::Create>) {
          // The id goes into the JSON text unescaped, and only an id in the canonical UUID v4 form
          // gets that far.
          if (!is_canonical_binding_id(r.binding_id)) {
            return common::fail(ClientStatus::invalid_binding);
          }
          append_text(out, R"({"op":"create","profileId":"tovik-speech-v1","bindingId":")");
          append_text(out, r.binding_id);
          append_text(out, R"("})");
        } else if constexpr (std::is_same_v<T, request::Configure>) {
          const GenerationSettings& s = r.settings;
          // The casts to unsigned reject negative styles with the same test: a body style of -1
          // becomes 4294967295, which is above 82. The seed is not checked.
          if (s.body_steps != 4 || s.face_steps != 4 ||
              static_cast<std::uint32_t>(s.body_style) > 82 ||
              static_cast<std::uint32_t>(s.face_style) > 96) {
            return common::fail(ClientStatus::invalid_configuration);
          }
          std::string text = R"({"op":"configure","bodySteps":)" + std::to_string(s.body_steps) +
                             R"(,"faceSteps":)" + std::to_string(s.face_steps) +
                             R"(,"bodyStyle":)" + std::to_string(s.body_style) +
                             R"(,"faceStyle":)" + std::to_string(s.face_style) + R"(,"seed":)" +
                             std::to_string(s.seed) + "}";
          append_text(out, text);
        } else if constexpr (std::is_same_v<T, request::Reset>) {
          append_text(out, R"({"op":"reset"})");
        } else if constexpr (std::is_same_v<T, request::Close>) {
          append_text(out, R"({"op":"close"})");
        } else if constexpr (std::is_same_v<T, request::Pcm>) {
          // A PCM request needs 1 to kMaxPcmFrameCount samples, a rate within the wire's range and
          // finite values. Its payload is the samples alone.
          if (r.samples.empty() || r.samples.size() > wire::kMaxPcmFrameCount ||
              r.sample_rate < wire::kMinPcmSampleRate || r.sample_rate > wire::kMaxPcmSampleRate ||
              !all_finite(r.samples)) {
            return common::fail(ClientStatus::invalid_configuration);
          }
          append_floats(out, r.samples);
        } else if constexpr (std::is_same_v<T, request::EndStream>) {
          // No payload.
        } else if constexpr (std::is_same_v<T, request::History>) {
          if (!check_initial_history(r.source, r.face)) {
            return common::fail(ClientStatus::invalid_configuration);
          }
          append_floats(out, r.source);
          append_floats(out, r.face);
        } else if constexpr (std::is_same_v<T, request::Tail>) {
          // Exactly 5 history and 13 source body frames are needed, each frame finite and with
          // unit quaternions, checked in double.
          if (r.history.size() != kTailHistoryValues || r.source.size() != kTailSourceValues ||
              !check_pose_frames(r.history, 5) || !check_pose_frames(r.source, 13)) {
            return common::fail(ClientStatus::invalid_configuration);
          }
          append_floats(out, r.history);
          append_floats(out, r.source);
        }
        return out;
      },
      message.request);
}

// Builds one frame: the fixed-size header, then the payload from encode_request_payload.
common::Expected<std::vector<std::uint8_t>, ClientStatus> encode_request_frame(
    const MorvekRequest& message) {
  const bool is_ping = std::holds_alternative<request::Ping>(message.request);
  // A ping must carry context 0. Every other request needs a non-zero context, epoch and request
  // id, and the sequence is never checked.
  const bool bound = is_ping
                         ? message.context_id == 0
                         : message.context_id != 0 && message.epoch != 0 && message.request_id != 0;
  if (!bound) {
    return common::fail(ClientStatus::invalid_context);
  }
  // The binding is judged first, so a bad request that is also unbound reports invalid_context.
  auto payload = encode_request_payload(message);
  if (!payload) {
    return common::fail(payload.error());
  }

  wire::WorkerFrameHeader h;
  h.version = wire::kFrameVersion;
  h.header_length = wire::kFrameHeaderSize;
  // The length is taken from the encoded payload, so the header always matches the bytes appended
  // after it.
  h.payload_length = static_cast<std::uint32_t>(payload->size());
  h.context_id = message.context_id;
  h.epoch = message.epoch;
  h.sequence = message.sequence;
  h.request_id = message.request_id;
  // The packet kind, plus any extra header fields, depends on the request type.
  std::visit(
      [&h](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::Pcm>) {
          h.kind = wire::to_wire(wire::PacketKind::kPcm);
          h.sample_offset = r.sample_offset;
          h.sample_rate = r.sample_rate;
          h.channels = 1;
          h.frame_count = static_cast<std::uint32_t>(r.samples.size());
          h.values_per_frame = 1;
        } else if constexpr (std::is_same_v<T, request::EndStream>) {
          h.kind = wire::to_wire(wire::PacketKind::kEndOfStream);
          h.sample_offset = r.total_samples;
        } else if constexpr (std::is_same_v<T, request::History>) {
          h.kind = wire::to_wire(wire::PacketKind::kHistory);
        } else if constexpr (std::is_same_v<T, request::Tail>) {
          h.kind = wire::to_wire(wire::PacketKind::kTailRequest);
          h.frame_count = wire::kTailSourceFrameCount;
          h.values_per_frame = wire::kBodyValuesPerFrame;
        } else {
          // Ping, create, configure, reset and close all travel as control requests, told apart
          // only by their JSON op.
          h.kind = wire::to_wire(wire::PacketKind::kControlRequest);
        }
      },
      message.request);

  // The frame is sized once for the header and payload; the payload starts right at
  // kFrameHeaderSize.
  Bytes frame(wire::kFrameHeaderSize + payload->size());
  wire::write_frame_header_fields(
      std::span<std::uint8_t, wire::kFrameHeaderSize>(frame.data(), wire::kFrameHeaderSize), h);
  std::copy(payload->begin(), payload->end(), frame.begin() + wire::kFrameHeaderSize);
  return frame;
}

// Hands each pose-frame packet to the sink until a text reply ends the stream. That reply's
// verdict, a sink status other than ok, or a read failure is returned.
ClientStatus read_pose_frames(WorkerOutput& output, const MorvekRequest& request,
                              const PoseFrameSink& sink) {
  for (;;) {
    auto header = read_header(output);
    if (!header) {
      return ClientStatus::pipe_closed;
    }
    const wire::WorkerFrameHeader& h = header->fields;
    // A text reply ends the stream; ok means the request finished normally.
    if (h.kind == wire::to_wire(wire::PacketKind::kOkReply) ||
        h.kind == wire::to_wire(wire::PacketKind::kErrorReply)) {
      return read_json_reply_fields(output, header->bytes, h, request);
    }
    // Any other kind, or a pose header off by one field, stops the stream as invalid_reply.
    if (h.kind != wire::to_wire(wire::PacketKind::kPoseFrames) ||
        !is_expected_pose_header(header->bytes, h, request)) {
      return ClientStatus::invalid_reply;
    }
    PoseFramePacket packet;
    packet.payload.resize(wire::kPosePayloadLength);
    if (!output.read_exact(packet.payload)) {
      return ClientStatus::pipe_closed;
    }
    packet.sequence = h.sequence;
    packet.request_id = h.request_id;
    packet.context_id = h.context_id;
    packet.epoch = h.epoch;
    // The sink owns the packet from here. A status other than ok stops reading with the rest of
    // the stream unread.
    if (const ClientStatus status = sink(std::move(packet)); status != ClientStatus::ok) {
      return status;
    }
  }
}

// For a caller that has already read the header bytes itself.
ClientStatus read_json_reply(WorkerOutput& output, const FrameHeaderBytes& header,
                             const MorvekRequest& request) {
  return read_json_reply_fields(output, header, wire::read_frame_header_fields(header), request);
}

// Reads one header and judges it as a text reply; any other kind gives invalid_reply.
ClientStatus read_reply(WorkerOutput& output, const MorvekRequest& request) {
  auto header = read_header(output);
  if (!header) {
    return ClientStatus::pipe_closed;
  }
  return read_json_reply_fields(output, header->bytes, header->fields, request);
}

// A tail request is answered by one tail-frames packet and then an ok reply. Both must arrive, in
// that order, for the frames to be returned.
common::Expected<std::vector<float>, ClientStatus> read_tail_reply(WorkerOutput& output,
                                                                   const MorvekRequest& request) {
  if (!std::holds_alternative<request::Tail>(request.request)) {
    return common::fail(ClientStatus::invalid_configuration);
  }
  auto header = read_header(output);
  if (!header) {
    return common::fail(ClientStatus::pipe_closed);
  }
  const wire::WorkerFrameHeader& h = header->fields;
  if (h.kind == wire::to_wire(wire::PacketKind::kErrorReply)) {
    const ClientStatus status = read_json_reply_fields(output, header->bytes, h, request);
    // An error reply normally gives worker_rejected or invalid_reply. Ok is mapped to
    // invalid_reply so that this path never returns success without frames.
    return common::fail(status == ClientStatus::ok ? ClientStatus::invalid_reply : status);
  }
  if (h.kind != wire::to_wire(wire::PacketKind::kTailFrames)) {
    return common::fail(ClientStatus::invalid_reply);
  }
  // Sample offset, sample rate, channels and reserved.
  const bool zero_fields = std::all_of(header->bytes.begin() + offset::kSampleOffset,
                                       header->bytes.begin() + offset::kFrameCount,
                                       [](std::uint8_t b) { return b == 0; });
  // The four bytes-wide fields must be zero. The frame count and values per frame must match the
  // tail shape, checked before the binding.
  if (!has_magic_and_version(header->bytes, h) || h.header_length != wire::kFrameHeaderSize ||
      h.payload_length != wire::kTailFramesPayloadLength || h.context_id != request.context_id ||
      !zero_fields || h.frame_count != wire::kTailFrameCount ||
      h.values_per_frame != wire::kBodyValuesPerFrame) {
    return common::fail(ClientStatus::invalid_reply);
  }
  if (!same_binding(h, request)) {
    return common::fail(ClientStatus::stale_reply);
  }
  Bytes payload(wire::kTailFramesPayloadLength);
  if (!output.read_exact(payload)) {
    return common::fail(ClientStatus::pipe_closed);
  }
  // Turns the payload into floats, 4 bytes each.
  std::vector<float> frames = tail_bytes_to_floats(payload);
  // The returned frames must be finite with unit quaternions, checked in double.
  if (!check_pose_frames(frames, wire::kTailFrameCount)) {
    return common::fail(ClientStatus::invalid_reply);
  }
  // The closing reply goes through the same checks as any text reply, including the "tail" op
  // name.
  if (const ClientStatus status = read_reply(output, request); status != ClientStatus::ok) {
    return common::fail(status);
  }
  return frames;
}

// An ok reply must be {"ok":true,"op":<expected op>,"contextId":<context>}, and an error reply
// {"ok":false,"code":<listed code>,"retryable":false}. Members may come in any order, with
// whitespace between tokens.
ClientStatus parse_worker_reply(std::span<const std::uint8_t> payload, std::uint16_t kind,
                                std::uint32_t context_id, std::string_view expected_op) {
  const bool ok_kind = kind == wire::to_wire(wire::PacketKind::kOkReply);
  if (!ok_kind && kind != wire::to_wire(wire::PacketKind::kErrorReply)) {
    return ClientStatus::invalid_reply;
  }
  // The three keys of the reply kind; each must appear exactly once.
  const std::string_view keys[3] = {"ok", ok_kind ? "op" : "code",
                                    ok_kind ? "contextId" : "retryable"};
  // Marks which of the three keys have appeared, so a repeat is refused.
  bool seen[3] = {false, false, false};
  // The context id is compared as decimal text; 12 must appear as exactly "12".
  const std::string context_text = std::to_string(context_id);

  ReplyText text(payload);
  text.skip_whitespace();
  if (!text.consume('{')) {
    return ClientStatus::invalid_reply;
  }
  // Exactly three members are read. The third must be followed by '}', so a fourth member fails.
  for (int member = 0; member < 3; ++member) {
    text.skip_whitespace();
    auto key = text.read_string();
    if (!key) {
      return ClientStatus::invalid_reply;
    }
    // Keys are found by name, which lets the members appear in any order; an unknown key refuses
    // the reply.
    const auto found = std::find(std::begin(keys), std::end(keys), *key);
    if (found == std::end(keys)) {
      return ClientStatus::invalid_reply;
    }
    const auto index = static_cast<std::size_t>(found - std::begin(keys));
    if (seen[index]) {
      return ClientStatus::invalid_reply;
    }
    seen[index] = true;
    text.skip_whitespace();
    if (!text.consume(':')) {
      return ClientStatus::invalid_reply;
    }
    text.skip_whitespace();

    bool value_ok = false;
    // The first key's value must match the reply kind: true for ok, false for error.
    if (index == 0) {
      value_ok = text.consume_literal(ok_kind ? "true" : "false");
    } else if (ok_kind && index == 1) {
      auto op = text.read_string();
      // The op must name the request this reply answers; an ok for another op is invalid_reply.
      value_ok = op && *op == expected_op;
    } else if (ok_kind) {
      value_ok = text.consume_number_text(context_text);
    } else if (index == 1) {
      auto code = text.read_string();
      value_ok = code && std::find(std::begin(kErrorReplyCodes), std::end(kErrorReplyCodes),
                                   *code) != std::end(kErrorReplyCodes);
    } else {
      // An error reply must say retryable false. A reply saying true is refused outright.
      value_ok = text.consume_literal("false");
    }
    if (!value_ok) {
      return ClientStatus::invalid_reply;
    }
    text.skip_whitespace();
    if (!text.consume(member < 2 ? ',' : '}')) {
      return ClientStatus::invalid_reply;
    }
  }
  text.skip_whitespace();
  // Only whitespace may follow the closing brace.
  if (!text.at_end()) {
    return ClientStatus::invalid_reply;
  }
  return ok_kind ? ClientStatus::ok : ClientStatus::worker_rejected;
}

// True when values hold exactly frame_count body frames, all finite, with every quaternion of unit
// norm in double.
bool check_pose_frames(std::span<const float> values, std::size_t frame_count) {
  // The division guards frame_count * 427 against wrapping before the product is compared with the
  // size.
  if (frame_count > std::numeric_limits<std::size_t>::max() / kBodyValues ||
      values.size() != frame_count * kBodyValues || !all_finite(values)) {
    return false;
  }
  return frames_have_unit_quaternions(values, unit_in_double);
}

// The initial history's body frames have their quaternions checked in float arithmetic. The face
// values only need to be finite.
bool check_initial_history(std::span<const float> source, std::span<const float> face) {
  if (source.size() != wire::kHistoryBodyValues || face.size() != wire::kHistoryFaceValues ||
      !all_finite(source) || !all_finite(face)) {
    return false;
  }
  return frames_have_unit_quaternions(source, unit_in_float);
}

// True marks a packet that fails. It fails with the wrong length, any non-finite value, or one of
// the first 624 values (12 face frames of 52 weights) outside 0 to 1.
bool check_pose_frame(std::span<const std::uint8_t> payload) {
  if (payload.size() != wire::kPosePayloadLength) {
    return true;
  }
  for (std::size_t i = 0; i < payload.size() / 4; ++i) {
    const float v = common::load_le<float>(payload.data() + 4 * i);
    if (!std::isfinite(v)) {
      return true;
    }
    if (i < kFacePoseValues && (v < 0.0f || v > 1.0f)) {
      return true;
    }
  }
  return false;
}

// One float for every 4 bytes; a trailing partial group is dropped.
std::vector<float> tail_bytes_to_floats(std::span<const std::uint8_t> bytes) {
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = common::load_le<float>(bytes.data() + 4 * i);
  }
  return values;
}

}  // namespace client::animation
