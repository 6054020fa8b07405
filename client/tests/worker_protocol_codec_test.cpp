// The client codec: its frames read back by the worker's own codec and control reader, the worker's
// own replies and frames read by the client, and the client's stricter and looser rules.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/little_endian.h"
#include "morvek/protocol_codec.h"
#include "protocol/control_reply.h"
#include "protocol/control_request.h"
#include "protocol/packet_codec.h"

namespace {

namespace anim = client::animation;
namespace req = client::animation::request;
using anim::ClientStatus;
using anim::MorvekRequest;
using Bytes = std::vector<std::uint8_t>;

// Floats in one body frame: 183 plain values followed by 61 quaternions of four, so 183 + 61 × 4 =
// 427. body_frames writes this layout, and the index arithmetic in the tests depends on it.
constexpr std::size_t kBody = 427;

// The worker's output as a fixed byte string.
class BytesOutput final : public anim::WorkerOutput {
 public:
  explicit BytesOutput(Bytes bytes) : bytes_(std::move(bytes)) {}
  // Copies exactly into.size() bytes or none at all. A false return is what the client's readers
  // take as the end of the worker's output.
  bool read_exact(std::span<std::uint8_t> into) override {
    // The check is written as remaining bytes against wanted bytes because pos_ never passes
    // bytes_.size(). The unsigned subtraction therefore cannot wrap.
    if (bytes_.size() - pos_ < into.size()) {
      // A short read copies nothing and jumps to the end. Every later read then fails as well,
      // much like a closed pipe, and unread() reports 0.
      pos_ = bytes_.size();
      return false;
    }
    // The cast is needed because iterator arithmetic takes a signed difference type while pos_ is
    // a size_t.
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), into.size(), into.begin());
    pos_ += into.size();
    return true;
  }
  // Lets a test check that a reader took exactly one reply from the stream and left nothing
  // behind.
  std::size_t unread() const { return bytes_.size() - pos_; }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// Joins encoded frames in the given order, so a test can lay out frames followed by a reply as one
// output stream.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Defaults are context 2, epoch 1, sequence 5 and request id 9. The header tests make mismatches
// by changing one of them, for example epoch 2 or request id 8.
MorvekRequest request(anim::RequestBody body, std::uint32_t context_id = 2,
                      std::uint64_t sequence = 5) {
  MorvekRequest r;
  r.request = std::move(body);
  r.context_id = context_id;
  r.epoch = 1;
  r.sequence = sequence;
  r.request_id = 9;
  return r;
}

// Ping goes on context 0 with sequence 0. The encoder refuses a ping on context 1 and refuses PCM
// on context 0.
MorvekRequest ping() {
  return request(req::Ping{}, 0, 0);
}

// n body frames: plain values, then identity quaternions written (w, x, y, z) = (1, 0, 0, 0).
std::vector<float> body_frames(std::size_t n) {
  // Starts zero-filled. The quaternion loop below sets only w, so x, y and z stay 0 from the fill
  // and each quaternion has norm exactly 1.
  std::vector<float> v(n * kBody, 0.0f);
  for (std::size_t f = 0; f < n; ++f) {
    for (std::size_t i = 0; i < 183; ++i) {
      // Plain values cycle through 0.00 to 0.49 in steps of 0.01. Shifting by the frame index f
      // gives each frame different contents.
      v[f * kBody + i] = 0.01f * static_cast<float>((f + i) % 50);
    }
    for (std::size_t q = 0; q < 61; ++q) {
      // Offset 183 + 4q is the w component of quaternion q, because components are written in the
      // order (w, x, y, z).
      v[f * kBody + 183 + 4 * q] = 1.0f;
    }
  }
  return v;
}

// 208 face values are accepted as history, while 207 are refused in
// RequestsTheClientRefusesToEncode.
std::vector<float> face_history() {
  return std::vector<float>(208, 0.5f);
}

// ---- the worker's side ----

// A packet standing for the request as the worker would have received it.
morvek::Packet worker_view(const MorvekRequest& r) {
  // Copies only the four identity fields. make_reply_packet or float_packet supply the kind,
  // version and payload.
  morvek::Packet p;
  p.header.context_id = r.context_id;
  p.header.epoch = r.epoch;
  p.header.sequence = r.sequence;
  p.header.request_id = r.request_id;
  return p;
}

Bytes encoded(const morvek::Packet& packet) {
  // Encoding can fail. On failure the test is marked failed and the empty bytes returned act as
  // output that ends at once, so there is no crash.
  auto frame = morvek::encode_frame(packet);
  EXPECT_TRUE(frame) << "the worker refuses to encode this packet";
  return frame ? *frame : Bytes{};
}

Bytes worker_text_reply(const MorvekRequest& r, morvek::PacketKind kind, std::string_view text) {
  // Builds a reply that echoes the request's ids and sequence, with the given kind and text
  // payload.
  return encoded(morvek::make_reply_packet(worker_view(r), kind, r.sequence, text));
}

Bytes worker_ok(const MorvekRequest& r) {
  // The text comes from the worker's own helper, fed with the client's op name. A disagreement
  // between the two name tables would therefore show as a refused reply.
  return worker_text_reply(r, morvek::PacketKind::kOkReply,
                           morvek::ok_reply_text(anim::reply_op_name(r.request), r.context_id));
}

Bytes worker_error(const MorvekRequest& r, morvek::Error error) {
  return worker_text_reply(r, morvek::PacketKind::kErrorReply, morvek::error_reply_text(error));
}

morvek::Packet float_packet(const MorvekRequest& r, morvek::PacketKind kind,
                            const std::vector<float>& values) {
  morvek::Packet p = worker_view(r);
  // Each header field is set by hand here, unlike the reply packets, which are built by the
  // worker's helper.
  p.header.version = morvek::kFrameVersion;
  p.header.kind = morvek::to_wire(kind);
  p.header.header_length = morvek::kFrameHeaderSize;
  for (float v : values) {
    // Each float adds four little-endian bytes, so payload_length is 4 × values.size().
    common::append_le<float>(p.payload, v);
  }
  p.header.payload_length = static_cast<std::uint32_t>(p.payload.size());
  return p;
}

// 12 face frames of weights in [0, 1], then 12 body frames, as the worker sends them.
std::vector<float> pose_values(float face_weight) {
  // 12 × 52 = 624 face weights, then 12 × 427 body values. That is 5748 floats, or 22992 bytes,
  // the exact size PoseFramePayloadCheck accepts.
  std::vector<float> values(12 * 52, face_weight);
  const std::vector<float> body = body_frames(12);
  values.insert(values.end(), body.begin(), body.end());
  return values;
}

morvek::Packet pose_packet(const MorvekRequest& r, float face_weight = 0.25f) {
  morvek::Packet p = float_packet(r, morvek::PacketKind::kPoseFrames, pose_values(face_weight));
  p.header.sample_rate = 15000;
  p.header.frame_count = 12;
  // 479 = 52 face weights + 427 body values for each of the 12 frames.
  p.header.values_per_frame = 479;
  return p;
}

morvek::Packet tail_packet(const MorvekRequest& r, const std::vector<float>& frames) {
  morvek::Packet p = float_packet(r, morvek::PacketKind::kTailFrames, frames);
  // Matches the 60 body frames the tail tests pass in, each of kBody values.
  p.header.frame_count = 60;
  p.header.values_per_frame = 427;
  return p;
}

// ---- encoding ----

TEST(ClientCodec, EveryRequestIsAFrameTheWorkerAccepts) {
  // The fields are body steps, face steps, body style, face style and seed. Styles 82 and 96 are
  // the highest accepted. The seed is the smallest int, spelled this way so the expression stays
  // of type int.
  const anim::GenerationSettings settings{4, 4, 82, 96, -2147483647 - 1};
  // 4096 samples is the most one PCM request may carry; 4097 is refused.
  std::vector<float> samples(4096);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = std::sin(0.01f * static_cast<float>(i));
  }
  const std::vector<MorvekRequest> requests = {
      ping(),
      request(req::Create{"0f8fad5b-d9cb-469f-a165-70867728950e"}),
      request(req::Configure{settings}),
      request(req::Reset{}),
      request(req::Close{}),
      request(req::Pcm{samples, 192000, 123456789}),
      request(req::EndStream{987654321}),
      request(req::History{body_frames(5), face_history()}),
      request(req::Tail{body_frames(5), body_frames(13)}),
  };
  for (const MorvekRequest& r : requests) {
    SCOPED_TRACE(std::string(anim::reply_op_name(r.request)));
    // Each request is encoded by the client and then parsed by the worker's own frame parser,
    // which must accept it.
    auto frame = anim::encode_request_frame(r);
    ASSERT_TRUE(frame);
    auto packet = morvek::parse_frame(*frame);
    ASSERT_TRUE(packet) << morvek::error_name(packet.error());
    const morvek::WorkerFrameHeader& h = packet->header;
    EXPECT_EQ(h.context_id, r.context_id);
    EXPECT_EQ(h.epoch, r.epoch);
    EXPECT_EQ(h.sequence, r.sequence);
    EXPECT_EQ(h.request_id, r.request_id);
    // The frame's payload must equal the payload encoded on its own, so both encoder paths agree.
    auto payload = anim::encode_request_payload(r);
    ASSERT_TRUE(payload);
    EXPECT_EQ(packet->payload, *payload);

    // Only control requests carry a text payload that the worker's control reader can parse back
    // into an op and its settings.
    if (h.kind == morvek::to_wire(morvek::PacketKind::kControlRequest)) {
      auto control = morvek::parse_control_request(packet->payload);
      ASSERT_TRUE(control);
      EXPECT_EQ(morvek::control_op_name(control->op), anim::reply_op_name(r.request));
      if (auto* create = std::get_if<req::Create>(&r.request)) {
        EXPECT_EQ(control->binding_id, create->binding_id);
        // The client fills in the profile id itself; a Create request supplies only the binding
        // id.
        EXPECT_EQ(control->profile_id, "tovik-speech-v1");
      }
      if (std::holds_alternative<req::Configure>(r.request)) {
        EXPECT_EQ(control->settings, (morvek::GenerationSettings{4, 4, 82, 96, -2147483647 - 1}));
      }
    }
  }

  // Re-encodes a request and returns its parsed header. The loop above has already asserted that
  // both steps succeed for these requests.
  const auto kind_of = [](const MorvekRequest& r) {
    return morvek::parse_frame(*anim::encode_request_frame(r))->header;
  };
  const auto pcm = kind_of(requests[5]);
  // Wire kinds seen here: ping 1, PCM 3, end of stream 6, history 7, tail 8.
  EXPECT_EQ(pcm.kind, 3);
  EXPECT_EQ(pcm.sample_offset, 123456789u);
  EXPECT_EQ(pcm.sample_rate, 192000u);
  EXPECT_EQ(pcm.channels, 1);
  // A PCM frame counts samples as frames, one value each, on a single channel.
  EXPECT_EQ(pcm.frame_count, 4096u);
  EXPECT_EQ(pcm.values_per_frame, 1u);
  const auto end = kind_of(requests[6]);
  EXPECT_EQ(end.kind, 6);
  EXPECT_EQ(end.sample_offset, 987654321u);
  // End of stream carries its sample offset in the header and has no payload.
  EXPECT_EQ(end.payload_length, 0u);
  EXPECT_EQ(kind_of(requests[7]).kind, 7);
  // 4 bytes × (5 × 427 body values + 208 face values) = 4 × 2343 = 9372.
  EXPECT_EQ(kind_of(requests[7]).payload_length, 9372u);
  const auto tail = kind_of(requests[8]);
  EXPECT_EQ(tail.kind, 8);
  // 4 × (5 + 13) × 427 = 30744. The frame count of 18 is the history and source frames together.
  EXPECT_EQ(tail.payload_length, 30744u);
  EXPECT_EQ(tail.frame_count, 18u);
  EXPECT_EQ(tail.values_per_frame, 427u);
  EXPECT_EQ(kind_of(requests[0]).kind, 1);
}

TEST(ClientCodec, ControlPayloadsAreCompactAndExact) {
  // Returns "refused" when encoding fails, so a refusal shows up as a readable mismatch rather
  // than a crash.
  const auto text = [](const MorvekRequest& r) {
    auto payload = anim::encode_request_payload(r);
    return payload ? std::string(payload->begin(), payload->end()) : std::string("refused");
  };
  // Payloads are compact JSON with no spaces and keys in a fixed order, so they are compared as
  // whole strings.
  EXPECT_EQ(text(ping()), R"({"op":"ping"})");
  EXPECT_EQ(text(request(req::Reset{})), R"({"op":"reset"})");
  EXPECT_EQ(text(request(req::Close{})), R"({"op":"close"})");
  EXPECT_EQ(text(request(req::Configure{{4, 4, 18, 28, -1}})),
            R"({"op":"configure","bodySteps":4,"faceSteps":4,"bodyStyle":18,"faceStyle":28,)"
            R"("seed":-1})");
  EXPECT_EQ(text(request(req::Create{"0f8fad5b-d9cb-469f-a165-70867728950e"})),
            R"({"op":"create","profileId":"tovik-speech-v1",)"
            R"("bindingId":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
  // End of stream has an empty payload even though it is not a control request.
  EXPECT_EQ(anim::encode_request_payload(request(req::EndStream{5}))->size(), 0u);
}

TEST(ClientCodec, RequestsTheClientRefusesToEncode) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Identity rules: ping only on context 0, while other requests need a non-zero context, epoch
  // and request id.
  auto ping_on_context_1 = ping();
  ping_on_context_1.context_id = 1;
  auto create_request_id_0 = request(req::Create{"0f8fad5b-d9cb-469f-a165-70867728950e"});
  create_request_id_0.request_id = 0;
  auto create_epoch_0 = request(req::Create{"0f8fad5b-d9cb-469f-a165-70867728950e"});
  create_epoch_0.epoch = 0;
  auto pcm_on_context_0 = request(req::Pcm{{0.5f}, 48000, 0}, 0);
  std::vector<float> tilted = body_frames(13);
  // Index 3 × 427 + 183 + 40 is the w of quaternion 10 in source frame 3; 1.002 puts its norm
  // outside the tolerance.
  tilted[3 * kBody + 183 + 40] = 1.002f;
  std::vector<float> history_tilted = body_frames(5);
  history_tilted[183 + 1] = 0.1f;  // (1, 0.1, 0, 0): norm 1.005

  const struct {
    const char* name;
    MorvekRequest r;
    ClientStatus status;
  } cases[] = {
      {"ping with context 1", ping_on_context_1, ClientStatus::invalid_context},
      {"create with request id 0", create_request_id_0, ClientStatus::invalid_context},
      {"create with epoch 0", create_epoch_0, ClientStatus::invalid_context},
      {"pcm on context 0", pcm_on_context_0, ClientStatus::invalid_context},
      {"binding id with an upper-case letter",
       request(req::Create{"0F8fad5b-d9cb-469f-a165-70867728950e"}), ClientStatus::invalid_binding},
      {"binding id of version 1", request(req::Create{"0f8fad5b-d9cb-169f-a165-70867728950e"}),
       ClientStatus::invalid_binding},
      {"binding id with variant c", request(req::Create{"0f8fad5b-d9cb-469f-c165-70867728950e"}),
       ClientStatus::invalid_binding},
      {"binding id too short", request(req::Create{"0f8fad5b-d9cb-469f-a165-70867728950"}),
       ClientStatus::invalid_binding},
      {"configure bodyStyle 83", request(req::Configure{{4, 4, 83, 28, 1}}),
       ClientStatus::invalid_configuration},
      {"configure faceStyle -1", request(req::Configure{{4, 4, 18, -1, 1}}),
       ClientStatus::invalid_configuration},
      {"configure faceSteps 8", request(req::Configure{{4, 8, 18, 28, 1}}),
       ClientStatus::invalid_configuration},
      {"pcm of 0 samples", request(req::Pcm{{}, 48000, 0}), ClientStatus::invalid_configuration},
      {"pcm of 4097 samples", request(req::Pcm{std::vector<float>(4097), 48000, 0}),
       ClientStatus::invalid_configuration},
      {"pcm at 7999 Hz", request(req::Pcm{{0.1f}, 7999, 0}), ClientStatus::invalid_configuration},
      {"pcm at 192001 Hz", request(req::Pcm{{0.1f}, 192001, 0}),
       ClientStatus::invalid_configuration},
      {"pcm holding a NaN", request(req::Pcm{{0.1f, nan}, 48000, 0}),
       ClientStatus::invalid_configuration},
      {"history of 2135 + 207 values",
       request(req::History{body_frames(5), std::vector<float>(207, 0.5f)}),
       ClientStatus::invalid_configuration},
      {"history with an infinite face value",
       request(req::History{body_frames(5),
                            [] {
                              // A face history whose value at index 3 is infinite.
                              auto f = face_history();
                              f[3] = std::numeric_limits<float>::infinity();
                              return f;
                            }()}),
       ClientStatus::invalid_configuration},
      {"history with a quaternion of norm 1.005",
       request(req::History{history_tilted, face_history()}), ClientStatus::invalid_configuration},
      {"tail of 12 source frames", request(req::Tail{body_frames(5), body_frames(12)}),
       ClientStatus::invalid_configuration},
      {"tail with a quaternion of norm 1.002", request(req::Tail{body_frames(5), tilted}),
       ClientStatus::invalid_configuration},
  };
  // Each case must produce no frame and must report its own status.
  for (const auto& c : cases) {
    auto frame = anim::encode_request_frame(c.r);
    ASSERT_FALSE(frame) << c.name;
    EXPECT_EQ(frame.error(), c.status) << c.name;
  }

  // The bounds themselves are accepted.
  EXPECT_TRUE(anim::encode_request_frame(request(req::Configure{{4, 4, 82, 96, 1}})));
  // 8000 Hz is the lowest rate accepted; 7999 is refused.
  EXPECT_TRUE(anim::encode_request_frame(request(req::Pcm{{0.1f}, 8000, 0})));
  std::vector<float> zero_w = body_frames(5);
  for (std::size_t f = 0; f < 5; ++f) {
    for (std::size_t q = 0; q < 61; ++q) {
      zero_w[f * kBody + 183 + 4 * q] = 0.0f;
      // +3 is the last component. The quaternion (0, 0, 0, 1) has norm 1 with w = 0, so it must
      // pass.
      zero_w[f * kBody + 183 + 4 * q + 3] = 1.0f;  // (0, 0, 0, 1)
    }
  }
  // Here a true result means the history is accepted. This is the opposite sense to
  // check_pose_frame.
  EXPECT_TRUE(anim::check_initial_history(zero_w, face_history()));
}

// ---- replies ----

TEST(ClientCodec, TheWorkersRepliesAreRead) {
  // The Close request uses context 4294967295, the largest 32-bit value, and its reply must still
  // be read back.
  const std::vector<MorvekRequest> requests = {
      ping(),
      request(req::Create{"0f8fad5b-d9cb-469f-a165-70867728950e"}),
      request(req::Configure{{4, 4, 18, 28, 7}}),
      request(req::Reset{}),
      request(req::Close{}, 4294967295u),
      request(req::Pcm{{0.5f}, 48000, 0}),
      request(req::EndStream{1}),
      request(req::History{body_frames(5), face_history()}),
  };
  // The worker's own operation names are the ones the client expects.
  EXPECT_EQ(anim::reply_op_name(req::Pcm{}), morvek::reply_op::kPcm);
  // Stream operations take their reply names from the worker's reply_op table. Configure takes its
  // name from the control op table.
  EXPECT_EQ(anim::reply_op_name(req::EndStream{}), morvek::reply_op::kEndStream);
  EXPECT_EQ(anim::reply_op_name(req::History{}), morvek::reply_op::kInitializeHistory);
  EXPECT_EQ(anim::reply_op_name(req::Tail{}), morvek::reply_op::kTail);
  EXPECT_EQ(anim::reply_op_name(req::Configure{}),
            morvek::control_op_name(morvek::ControlOp::kConfigure));

  for (const MorvekRequest& r : requests) {
    SCOPED_TRACE(std::string(anim::reply_op_name(r.request)));
    BytesOutput ok(worker_ok(r));
    EXPECT_EQ(anim::read_reply(ok, r), ClientStatus::ok);
    // A reply read must consume the whole frame and nothing more.
    EXPECT_EQ(ok.unread(), 0u);
    // Each of the first ten error values, sent as an error reply, is read as a rejection rather
    // than an invalid reply.
    for (std::uint8_t e = 0; e < 10; ++e) {
      BytesOutput error(worker_error(r, static_cast<morvek::Error>(e)));
      EXPECT_EQ(anim::read_reply(error, r), ClientStatus::worker_rejected) << int{e};
    }
  }
}

TEST(ClientCodec, ReplyTexts) {
  // Wire kinds of ok and error reply packets. Kind 4 is refused in the last case.
  constexpr std::uint16_t kOk = 2;
  constexpr std::uint16_t kError = 5;
  const struct {
    const char* text;
    std::uint16_t kind;
    std::uint32_t context_id;
    const char* op;
    ClientStatus status;
  } cases[] = {
      {R"({"ok":true,"op":"ping","contextId":0})", kOk, 0, "ping", ClientStatus::ok},
      {" \t\r\n{ \"ok\" :\ttrue ,\n\"op\"\r: \"ping\" , \"contextId\" : 0 \n} \r\n", kOk, 0, "ping",
       ClientStatus::ok},
      {R"({"contextId":0,"op":"ping","ok":true})", kOk, 0, "ping", ClientStatus::ok},
      {R"({"ok":true,"op":"\u0070ing","contextId":0})", kOk, 0, "ping", ClientStatus::ok},
      {R"({"ok":true,"op":"\u0070Ing","contextId":0})", kOk, 0, "ping",
       ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"ping","contextId":00})", kOk, 0, "ping", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"ping","contextId":0.0})", kOk, 0, "ping", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"ping","contextId":-0})", kOk, 0, "ping", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"ping","contextId":0}x)", kOk, 0, "ping", ClientStatus::invalid_reply},
      {"{\"ok\":true,\"op\":\"ping\",\"contextId\":0}\f", kOk, 0, "ping",
       ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"pcm","contextId":3})", kOk, 3, "end_stream",
       ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"pcm","contextId":4})", kOk, 3, "pcm", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"pcm","contextId":4294967295})", kOk, 4294967295u, "pcm",
       ClientStatus::ok},
      {R"({"ok":true,"op":"pcm","contextId":"3"})", kOk, 3, "pcm", ClientStatus::invalid_reply},
      {R"({"ok":false,"op":"pcm","contextId":3})", kOk, 3, "pcm", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"pcm"})", kOk, 3, "pcm", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"pcm","contextId":3,"extra":1})", kOk, 3, "pcm",
       ClientStatus::invalid_reply},
      {R"({"ok":true,"ok":true,"contextId":3})", kOk, 3, "pcm", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"pcm","contextId":3,})", kOk, 3, "pcm", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"pcm","code":"queue_full"})", kOk, 3, "pcm", ClientStatus::invalid_reply},
      {R"({"ok":false,"code":"queue_full","retryable":false})", kError, 3, "pcm",
       ClientStatus::worker_rejected},
      {R"({"retryable":false,"ok":false,"code":"stale_epoch"})", kError, 3, "pcm",
       ClientStatus::worker_rejected},
      {R"({"ok":false,"code":"out_of_memory","retryable":false})", kError, 3, "pcm",
       ClientStatus::invalid_reply},
      {R"({"ok":false,"code":"queue_full","retryable":true})", kError, 3, "pcm",
       ClientStatus::invalid_reply},
      {R"({"ok":true,"code":"queue_full","retryable":false})", kError, 3, "pcm",
       ClientStatus::invalid_reply},
      {R"({"ok":false,"op":"pcm","contextId":3})", kError, 3, "pcm", ClientStatus::invalid_reply},
      // Strings: at most 32 characters, printable ASCII, the known escapes only.
      {R"({"ok":true,"op":"abcdefghijklmnopqrstuvwxyz012345","contextId":1})", kOk, 1,
       "abcdefghijklmnopqrstuvwxyz012345", ClientStatus::ok},
      {R"({"ok":true,"op":"abcdefghijklmnopqrstuvwxyz0123456","contextId":1})", kOk, 1,
       "abcdefghijklmnopqrstuvwxyz0123456", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"a\/b","contextId":1})", kOk, 1, "a/b", ClientStatus::ok},
      {R"({"ok":true,"op":"a\nb","contextId":1})", kOk, 1, "a\nb", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"\u0000","contextId":1})", kOk, 1, "", ClientStatus::invalid_reply},
      {"{\"ok\":true,\"op\":\"p\xc3\xa9\",\"contextId\":1}", kOk, 1, "p\xc3\xa9",
       ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"ping)", kOk, 0, "ping", ClientStatus::invalid_reply},
      {"", kOk, 0, "ping", ClientStatus::invalid_reply},
      {R"({"ok":true,"op":"ping","contextId":0})", 4, 0, "ping", ClientStatus::invalid_reply},
  };
  // The parser takes the payload, the packet kind, and the context and op the client expects. It
  // returns the status directly.
  for (const auto& c : cases) {
    const std::string text(c.text);
    const Bytes payload(text.begin(), text.end());
    EXPECT_EQ(anim::parse_worker_reply(payload, c.kind, c.context_id, c.op), c.status) << c.text;
  }
}

TEST(ClientCodec, ReplyHeaders) {
  // The worker_view of this Close request has context 2, epoch 1, sequence 5 and request id 9.
  // Each change below departs from one of these.
  const MorvekRequest r = request(req::Close{});
  // Each case changes one field of the worker's ok reply.
  const struct {
    const char* name;
    std::function<void(morvek::Packet&)> change;
    ClientStatus status;
  } cases[] = {
      {"as sent", [](morvek::Packet&) {}, ClientStatus::ok},
      {"another epoch", [](morvek::Packet& p) { p.header.epoch = 2; }, ClientStatus::stale_reply},
      {"another sequence", [](morvek::Packet& p) { p.header.sequence = 4; },
       ClientStatus::stale_reply},
      {"another request id", [](morvek::Packet& p) { p.header.request_id = 8; },
       ClientStatus::stale_reply},
      {"another context", [](morvek::Packet& p) { p.header.context_id = 3; },
       ClientStatus::invalid_reply},
  };
  for (const auto& c : cases) {
    morvek::Packet reply = morvek::make_reply_packet(worker_view(r), morvek::PacketKind::kOkReply,
                                                     r.sequence, morvek::ok_reply_text("close", 2));
    c.change(reply);
    BytesOutput output(encoded(reply));
    EXPECT_EQ(anim::read_reply(output, r), c.status) << c.name;
  }

  // Raw header bytes the worker's encoder would never write.
  const Bytes good = worker_ok(r);
  const struct {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  } raw[] = {
      {"magic", 0, 'X'},
      {"version 2", 4, 2},
      {"header length 65", 8, 65},
      {"sample offset", 32, 1},
      {"sample rate", 40, 1},
      {"channels", 44, 1},
      {"reserved", 46, 1},
      {"frame count", 48, 1},
      {"values per frame", 52, 1},
      {"kind 9", 6, 9},
      {"payload length 16385", 13, 0x40},
  };
  for (const auto& c : raw) {
    Bytes bytes = good;
    bytes[c.offset] = c.value;
    // The payload length is little-endian at offset 12. Setting bytes 12 and 13 to 0x01 and 0x40
    // gives 0x4001, which must be refused.
    if (c.offset == 13) {
      bytes[12] = 0x01;  // 0x4001 = 16385
    }
    BytesOutput output(bytes);
    EXPECT_EQ(anim::read_reply(output, r), ClientStatus::invalid_reply) << c.name;
  }

  // The output ending inside the header or the payload.
  BytesOutput cut_header(Bytes(good.begin(), good.begin() + 40));
  EXPECT_EQ(anim::read_reply(cut_header, r), ClientStatus::pipe_closed);
  BytesOutput cut_payload(Bytes(good.begin(), good.end() - 1));
  EXPECT_EQ(anim::read_reply(cut_payload, r), ClientStatus::pipe_closed);
}

// ---- pose frames ----

struct Collected {
  std::vector<anim::PoseFramePacket> packets;
  // Captures this, so the Collected object must outlive every read that uses its sink.
  anim::PoseFrameSink sink() {
    return [this](anim::PoseFramePacket&& p) {
      packets.push_back(std::move(p));
      // Accepts every packet, so the read goes on to the next frame.
      return ClientStatus::ok;
    };
  }
};

TEST(ClientCodec, PoseFramesFromTheWorkerReachTheSinkBeforeTheReply) {
  const MorvekRequest r = request(req::Pcm{{0.5f}, 48000, 0});
  morvek::Packet first = pose_packet(r, 0.0f);
  morvek::Packet second = pose_packet(r, 1.0f);
  // The sequence is passed through to the sink unchecked, unlike the request id and epoch.
  second.header.sequence = 77;  // carried on, not compared
  BytesOutput output(concat({encoded(first), encoded(second), worker_ok(r)}));
  Collected got;
  // Frames reach the sink in stream order. The final ok reply ends the read with ok.
  EXPECT_EQ(anim::read_pose_frames(output, r, got.sink()), ClientStatus::ok);
  ASSERT_EQ(got.packets.size(), 2u);
  EXPECT_EQ(got.packets[0].payload, first.payload);
  EXPECT_EQ(got.packets[1].payload, second.payload);
  EXPECT_EQ(got.packets[1].sequence, 77u);
  EXPECT_EQ(got.packets[0].request_id, 9u);
  EXPECT_EQ(got.packets[0].context_id, 2u);
  EXPECT_EQ(got.packets[0].epoch, 1u);
  // False means valid: face weights of 0.0 are inside [0, 1].
  EXPECT_FALSE(anim::check_pose_frame(got.packets[0].payload));

  // No frames at all, straight to the reply.
  BytesOutput only_reply(worker_ok(r));
  // The reply alone is enough; got receives no new packets.
  EXPECT_EQ(anim::read_pose_frames(only_reply, r, got.sink()), ClientStatus::ok);
}

TEST(ClientCodec, PoseFrameRefusals) {
  const MorvekRequest r = request(req::Pcm{{0.5f}, 48000, 0});
  const struct {
    const char* name;
    std::function<Bytes()> output;
    ClientStatus status;
  } cases[] = {
      {"another request id",
       [&] {
         auto p = pose_packet(r);
         p.header.request_id = 10;
         return concat({encoded(p), worker_ok(r)});
       },
       ClientStatus::invalid_reply},
      {"another epoch",
       [&] {
         auto p = pose_packet(r);
         p.header.epoch = 3;
         return concat({encoded(p), worker_ok(r)});
       },
       ClientStatus::invalid_reply},
      {"sample offset 5, which the worker's own rules allow",
       [&] {
         auto p = pose_packet(r);
         p.header.sample_offset = 5;
         return concat({encoded(p), worker_ok(r)});
       },
       ClientStatus::invalid_reply},
      {"tail frames in answer to a PCM request",
       [&] {
         return concat({encoded(tail_packet(r, body_frames(60))), worker_ok(r)});
       },
       ClientStatus::invalid_reply},
      {"a control request kind",
       [&] {
         return encoded(morvek::make_reply_packet(
             worker_view(r), morvek::PacketKind::kControlRequest, r.sequence, R"({"op":"ping"})"));
       },
       ClientStatus::invalid_reply},
      {"an error reply after a frame",
       [&] {
         // The frame has already reached the sink when the error reply turns the whole read into a
         // rejection.
         return concat({encoded(pose_packet(r)), worker_error(r, morvek::Error::kInferenceFailed)});
       },
       ClientStatus::worker_rejected},
      {"the output ending after a frame", [&] { return encoded(pose_packet(r)); },
       ClientStatus::pipe_closed},
      {"the output ending inside a frame",
       [&] {
         Bytes b = encoded(pose_packet(r));
         b.resize(b.size() - 10);
         return b;
       },
       ClientStatus::pipe_closed},
  };
  for (const auto& c : cases) {
    BytesOutput output(c.output());
    Collected got;
    EXPECT_EQ(anim::read_pose_frames(output, r, got.sink()), c.status) << c.name;
  }

  // A sink that cannot take the packet ends the read with its status.
  BytesOutput output(concat({encoded(pose_packet(r)), worker_ok(r)}));
  // The read returns whatever status the sink gives when it declines a packet.
  EXPECT_EQ(anim::read_pose_frames(
                output, r, [](anim::PoseFramePacket&&) { return ClientStatus::pipe_closed; }),
            ClientStatus::pipe_closed);
}

// ---- tail ----

TEST(ClientCodec, TailAnswers) {
  // Tail request: 5 history frames and 13 source frames. The answer is 60 body frames followed by
  // an ok reply.
  const MorvekRequest r = request(req::Tail{body_frames(5), body_frames(13)});
  const std::vector<float> frames = body_frames(60);
  std::vector<float> tilted = frames;
  // The w of quaternion 60, the last of 61, in frame 59, the last frame.
  tilted[59 * kBody + 183 + 4 * 60] = 1.002f;

  BytesOutput good(concat({encoded(tail_packet(r, frames)), worker_ok(r)}));
  // On success the floats of the tail frames come back in order.
  auto tail = anim::read_tail_reply(good, r);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, frames);

  const struct {
    const char* name;
    std::function<Bytes()> output;
    ClientStatus status;
  } cases[] = {
      {"a quaternion of norm 1.002",
       [&] {
         return concat({encoded(tail_packet(r, tilted)), worker_ok(r)});
       },
       ClientStatus::invalid_reply},
      {"frames followed by an error reply",
       [&] {
         return concat(
             {encoded(tail_packet(r, frames)), worker_error(r, morvek::Error::kInferenceFailed)});
       },
       ClientStatus::worker_rejected},
      {"an error reply at once", [&] { return worker_error(r, morvek::Error::kInvalidBinding); },
       ClientStatus::worker_rejected},
      {"an ok reply without frames", [&] { return worker_ok(r); }, ClientStatus::invalid_reply},
      {"pose frames", [&] { return encoded(pose_packet(r)); }, ClientStatus::invalid_reply},
      {"frames of another sequence",
       [&] {
         auto p = tail_packet(r, frames);
         // For tail frames a differing sequence counts as stale, whereas pose frames carry it on.
         p.header.sequence = 6;
         return concat({encoded(p), worker_ok(r)});
       },
       ClientStatus::stale_reply},
      {"frames of another context",
       [&] {
         auto p = tail_packet(r, frames);
         p.header.context_id = 7;
         return concat({encoded(p), worker_ok(r)});
       },
       ClientStatus::invalid_reply},
      {"frames followed by the ok reply of another operation",
       [&] {
         return concat({encoded(tail_packet(r, frames)),
                        worker_text_reply(r, morvek::PacketKind::kOkReply,
                                          morvek::ok_reply_text("pcm", r.context_id))});
       },
       ClientStatus::invalid_reply},
      {"frames and no reply", [&] { return encoded(tail_packet(r, frames)); },
       ClientStatus::pipe_closed},
  };
  for (const auto& c : cases) {
    BytesOutput output(c.output());
    auto result = anim::read_tail_reply(output, r);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.status) << c.name;
  }

  BytesOutput unused(worker_ok(r));
  // Any request that is not a Tail is refused with invalid_configuration.
  auto not_a_tail = anim::read_tail_reply(unused, request(req::Close{}));
  ASSERT_FALSE(not_a_tail);
  EXPECT_EQ(not_a_tail.error(), ClientStatus::invalid_configuration);
}

TEST(ClientCodec, RepliesAreReadFromAPipe) {
  const MorvekRequest r = request(req::Close{});
  const Bytes reply = worker_ok(r);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Written in two pieces: the reader waits for the rest of a frame.
  ASSERT_EQ(write(fds[1], reply.data(), 30), 30);
  ASSERT_EQ(write(fds[1], reply.data() + 30, reply.size() - 30),
            static_cast<ssize_t>(reply.size() - 30));
  // Closing the write end lets the second read see end of file instead of blocking.
  close(fds[1]);
  anim::FdWorkerOutput output(fds[0]);
  EXPECT_EQ(anim::read_reply(output, r), ClientStatus::ok);
  // The end of the worker's output is a closed pipe.
  EXPECT_EQ(anim::read_reply(output, r), ClientStatus::pipe_closed);
  close(fds[0]);
}

// ---- value checks ----

TEST(ClientCodec, PoseFramePayloadCheck) {
  // Builds zero bytes of the given size, with one little-endian float at byte `at` when it fits.
  const auto payload = [](std::size_t size, std::size_t at = 0, float value = 0.0f) {
    Bytes b(size, 0);
    if (at + 4 <= size) {
      common::store_le<float>(b.data() + at, value);
    }
    return b;
  };
  // true means invalid.
  EXPECT_FALSE(anim::check_pose_frame(payload(22992)));
  EXPECT_TRUE(anim::check_pose_frame(payload(22992, 0, 1.5f)));
  EXPECT_TRUE(anim::check_pose_frame(payload(22988)));
  EXPECT_TRUE(anim::check_pose_frame(payload(22996)));
  // Float 5000 lies in the body part, yet a NaN there still fails the check.
  EXPECT_TRUE(
      anim::check_pose_frame(payload(22992, 4 * 5000, std::numeric_limits<float>::quiet_NaN())));
  // Float 623 is the last face weight, so -0.5 is out of range.
  EXPECT_TRUE(anim::check_pose_frame(payload(22992, 4 * 623, -0.5f)));
  // Past the face weights, values outside [0, 1] are body values and pass.
  EXPECT_FALSE(anim::check_pose_frame(payload(22992, 4 * 624, -7.0f)));
}

TEST(ClientCodec, PoseFramesCheck) {
  // Here true means valid. An empty list with a count of 0 passes, while a count that disagrees
  // with the values fails.
  EXPECT_TRUE(anim::check_pose_frames({}, 0));
  EXPECT_TRUE(anim::check_pose_frames(body_frames(3), 3));
  EXPECT_FALSE(anim::check_pose_frames(body_frames(3), 2));
  std::vector<float> v = body_frames(2);
  // Norm tolerance: 1.0009 passes and 1.0011 fails.
  v[kBody + 183] = 1.0009f;
  EXPECT_TRUE(anim::check_pose_frames(v, 2));
  v[kBody + 183] = 1.0011f;
  EXPECT_FALSE(anim::check_pose_frames(v, 2));
  v[kBody + 183] = 1.0f;
  // An infinite plain value fails even though every quaternion is unit.
  v[kBody + 10] = std::numeric_limits<float>::infinity();
  EXPECT_FALSE(anim::check_pose_frames(v, 2));
}

TEST(ClientCodec, TailBytesToFloats) {
  Bytes bytes;
  common::append_le<float>(bytes, 1.5f);
  common::append_le<float>(bytes, -2.0f);
  // A trailing byte that cannot form a whole float is dropped.
  bytes.push_back(0x7f);
  EXPECT_EQ(anim::tail_bytes_to_floats(bytes), (std::vector<float>{1.5f, -2.0f}));
}

}  // namespace
