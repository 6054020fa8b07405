// Control messages: the accepted grammar and key sets, binding ids, and the reply texts and
// headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/control_reply.h"
#include "protocol/control_request.h"
#include "protocol/packet_codec.h"
#include "protocol_test_packets.h"

namespace morvek {
namespace {

// Passes the text's bytes to the reader unchanged, with no terminator added.
std::optional<ControlRequest> parse(std::string_view text) {
  return parse_control_request(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A canonical v4 id: lowercase hex, version digit 4 at index 14, and a variant digit at index 19
// that the table accepts as a or b and refuses as c or 7.
constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The arguments are pasted in verbatim, so escape sequences and bad ids reach the reader as raw
// text.
std::string create_json(std::string_view profile, std::string_view binding) {
  return "{\"op\":\"create\",\"profileId\":\"" + std::string(profile) + "\",\"bindingId\":\"" +
         std::string(binding) + "\"}";
}

// Each number is pasted in as raw token text, which lets the table feed malformed numbers, quoted
// strings or surrounding spaces.
std::string configure_json(std::string_view body_steps, std::string_view face_steps,
                           std::string_view body_style, std::string_view face_style,
                           std::string_view seed) {
  return "{\"op\":\"configure\",\"bodySteps\":" + std::string(body_steps) +
         ",\"faceSteps\":" + std::string(face_steps) + ",\"bodyStyle\":" + std::string(body_style) +
         ",\"faceStyle\":" + std::string(face_style) + ",\"seed\":" + std::string(seed) + "}";
}

struct GrammarCase {
  std::string json;
  bool accepted;
};

TEST(ControlRequest, GrammarTable) {
  const std::string ping = "{\"op\":\"ping\"}";
  const std::string long64(64, 'p');
  // Among the create cases, a 64-character profile is accepted and a 65-character one refused, so
  // the string cap is applied to the unescaped length being tested here.
  const std::vector<GrammarCase> cases = {
      // Whitespace: space, tab, line feed and carriage return only, around every token.
      {ping, true},
      {" \t\r\n{ \t\r\n\"op\" \t\r\n: \t\r\n\"ping\" \t\r\n} \t\r\n", true},
      {ping + "\f", false},
      {"\f" + ping, false},
      {ping + "x", false},
      {ping + "}", false},
      {ping + "\v", false},
      {"{\"op\":\"ping\",}", false},  // a comma needs another member
      {"{,\"op\":\"ping\"}", false},
      {"{\"op\" \"ping\"}", false},
      {"{\"op\":\"ping\"", false},  // no closing brace
      {"", false},
      {"{}", false},  // no op
      {"[]", false},
      // Keys: exact, case-sensitive, once each, exactly the op's set.
      {"{\"op\":\"ping\",\"seed\":1}", false},
      {"{\"op\":\"ping\",\"op\":\"ping\"}", false},
      {"{\"Op\":\"ping\"}", false},
      {"{\"op\":\"ping\",\"extra\":\"x\"}", false},
      {"{\"\\u006fp\":\"ping\"}", true},  // a key may be escaped too
      // Op text, byte for byte after unescaping.
      {"{\"op\":\"\\u0070ing\"}", true},
      {"{\"op\":\"\\u0050ing\"}", false},  // "Ping"
      {"{\"op\":\"Ping\"}", false},
      {"{\"op\":\"pong\"}", false},
      {"{\"op\":\"reset\"}", true},
      {"{\"op\":\"close\"}", true},
      {"{\"op\":\"reset\",\"bindingId\":\"x\"}", false},
      // Strings: printable ASCII and four escapes.
      {"{\"op\":\"pi\\u0000ng\"}", false},
      {"{\"op\":\"pi\\u001fng\"}", false},
      {"{\"op\":\"pi\\u007fng\"}", false},
      {"{\"op\":\"pi\\u007Eng\"}", false},  // "~" is allowed, but the op is then wrong
      {"{\"op\":\"pi\xC3\xA9ng\"}", false},
      {"{\"op\":\"pi\x7Fng\"}", false},
      {"{\"op\":\"pi\nng\"}", false},
      {"{\"op\":\"ping\\n\"}", false},
      {"{\"op\":\"ping\\t\"}", false},
      {"{\"op\":\"ping\\b\"}", false},
      {"{\"op\":\"ping\\f\"}", false},
      {"{\"op\":\"ping\\r\"}", false},
      {"{\"op\":\"\\u070\"}", false},  // fewer than four digits
      {"{\"op\":\"ping\\", false},     // cut inside an escape
      {"{\"op\":\"ping", false},       // cut inside a string
      // Values of the wrong type.
      {"{\"op\":true}", false},
      {"{\"op\":null}", false},
      {"{\"op\":[\"ping\"]}", false},
      {"{\"op\":{\"a\":1}}", false},
      {"{\"op\":1}", false},
      // Create: non-empty profile, canonical v4 binding id.
      {create_json("tovik-speech-v1", kUuid), true},
      {create_json("any-profile", kUuid), true},
      {create_json("", kUuid), false},
      {create_json(long64, kUuid), true},
      {create_json(long64 + "p", kUuid), false},
      {create_json("a\\\"b\\/c\\\\d", kUuid), true},
      {create_json("x", "0F8FAD5B-D9CB-469F-A165-70867728950E"), false},
      {create_json("x", "0f8fad5b-d9cb-469F-a165-70867728950e"), false},
      {create_json("x", "0f8fad5b-d9cb-169f-a165-70867728950e"), false},  // "1" at 14
      {create_json("x", "0f8fad5b-d9cb-469f-c165-70867728950e"), false},  // "c" at 19
      {create_json("x", "0f8fad5b-d9cb-469f-7165-70867728950e"), false},
      {create_json("x", "0f8fad5b-d9cb-469f-b165-70867728950e"), true},
      {create_json("x", "0f8fad5bd9cb-469f-a165-70867728950e-"), false},
      {create_json("x", "0f8fad5b-d9cb-469f-a165-70867728950"), false},
      {create_json("x", "0f8fad5b-d9cb-469f-a165-70867728950e0"), false},
      {create_json("x", "0f8fad5g-d9cb-469f-a165-70867728950e"), false},
      {"{\"op\":\"create\",\"profileId\":\"x\"}", false},
      {"{\"op\":\"create\",\"bindingId\":\"" + std::string(kUuid) + "\",\"profileId\":\"p\"}",
       true},
      // Configure: all five integers, in range, plain decimal.
      {configure_json("4", "4", "18", "28", "-1"), true},
      {configure_json("4", "4", "82", "96", "0"), true},
      {configure_json("4", "4", "0", "0", "2147483647"), true},
      {configure_json("4", "4", "0", "0", "-2147483648"), true},
      {configure_json("4", "4", "83", "96", "0"), false},
      {configure_json("4", "4", "82", "97", "0"), false},
      {configure_json("4", "4", "-1", "0", "0"), false},
      {configure_json("4", "4", "0", "-1", "0"), false},
      {configure_json("8", "4", "0", "0", "0"), false},
      {configure_json("4", "8", "0", "0", "0"), false},
      {configure_json("4.0", "4", "0", "0", "0"), false},
      {configure_json("4", "4", "0", "0", "1e3"), false},
      {configure_json("4", "4", "0", "0", "1E3"), false},
      {configure_json("4", "4", "0", "0", "2147483648"), false},
      {configure_json("4", "4", "0", "0", "-2147483649"), false},
      {configure_json("4", "4", "0", "0", "99999999999999999999999"), false},
      {configure_json("4", "4", "0", "0", "007"), false},
      {configure_json("4", "4", "0", "0", "00"), false},
      {configure_json("4", "4", "0", "0", "-0"), false},
      {configure_json("4", "4", "0", "0", "-00"), false},
      {configure_json("4", "4", "0", "0", "+1"), false},
      {configure_json("4", "4", "0", "0", "--1"), false},
      {configure_json("4", "4", "0", "0", "1-1"), false},
      {configure_json("4", "4", "0", "0", "1+"), false},
      {configure_json("4", "4", "0", "0", "-"), false},
      {configure_json("4", "4", "0", "0", "\"1\""), false},
      {configure_json("4", "4", "0", "0", "true"), false},
      {configure_json("4", "4", "0", "0", " 7 "), true},
      {"{\"op\":\"configure\",\"bodySteps\":4,\"faceSteps\":4,\"bodyStyle\":0,\"faceStyle\":0}",
       false},
      {"{\"seed\":5,\"faceStyle\":1,\"bodyStyle\":2,\"faceSteps\":4,\"bodySteps\":4,"
       "\"op\":\"configure\"}",
       true},
  };
  // Each case checks only whether the text is accepted; the fields read are tested separately.
  for (const GrammarCase& c : cases) {
    EXPECT_EQ(parse(c.json).has_value(), c.accepted) << c.json;
  }
  // The payload cap holds before anything is read.
  std::string padded = ping + std::string(kMaxTextPayloadLength - ping.size(), ' ');
  EXPECT_TRUE(parse(padded));
  padded.push_back(' ');
  EXPECT_FALSE(parse(padded));
}

TEST(ControlRequest, FieldsCarryWhatWasRead) {
  auto create = parse(create_json("a\\u0041\\/", kUuid));
  ASSERT_TRUE(create);
  EXPECT_EQ(create->op, ControlOp::kCreate);
  EXPECT_EQ(create->profile_id, "aA/");
  EXPECT_EQ(create->binding_id, kUuid);
  // A create request leaves the settings at their defaults.
  EXPECT_EQ(create->settings, GenerationSettings{});

  auto configure = parse(configure_json("4", "4", "82", "0", "-2147483648"));
  ASSERT_TRUE(configure);
  EXPECT_EQ(configure->op, ControlOp::kConfigure);
  // The seed's lower bound, the minimum int32, is read exactly.
  EXPECT_EQ(configure->settings, (GenerationSettings{4, 4, 82, 0, -2147483648}));
  EXPECT_TRUE(configure->profile_id.empty());

  auto ping = parse("{\"op\":\"ping\"}");
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->op, ControlOp::kPing);
  // The default settings, which every request other than configure carries, are 4, 4, 18, 28 and
  // -1.
  EXPECT_EQ(ping->settings, (GenerationSettings{4, 4, 18, 28, -1}));
  EXPECT_EQ(parse("{\"op\":\"reset\"}")->op, ControlOp::kReset);
  EXPECT_EQ(parse("{\"op\":\"close\"}")->op, ControlOp::kClose);
}

TEST(ControlRequest, KeysMatchExactly) {
  // match_control_key returns the key's index in this order, so the array order is part of the
  // contract.
  const char* keys[] = {"op",        "profileId", "bindingId", "bodySteps",
                        "faceSteps", "bodyStyle", "faceStyle", "seed"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(match_control_key(keys[i]), i);
  }
  // The match is exact: case differences, prefixes, longer names and trailing spaces all give -1.
  for (const char* other : {"", "OP", "seeds", "see", "profileid", "op "}) {
    EXPECT_EQ(match_control_key(other), -1) << other;
  }
}

TEST(ControlReply, TextsAreExactBytes) {
  // Context ids are written in full decimal, up to the 32-bit maximum.
  EXPECT_EQ(ok_reply_text("ping", 0), "{\"ok\":true,\"op\":\"ping\",\"contextId\":0}");
  EXPECT_EQ(ok_reply_text("close", 4294967295u),
            "{\"ok\":true,\"op\":\"close\",\"contextId\":4294967295}");
  EXPECT_EQ(ok_reply_text(reply_op::kInitializeHistory, 12),
            "{\"ok\":true,\"op\":\"initialize_history\",\"contextId\":12}");
  // Each of the first ten error codes gives a reply naming that error, always with retryable
  // false.
  for (std::uint8_t code = 0; code < 10; ++code) {
    const Error error = static_cast<Error>(code);
    EXPECT_EQ(
        error_reply_text(error),
        "{\"ok\":false,\"code\":\"" + std::string(error_name(error)) + "\",\"retryable\":false}");
  }
}

TEST(ControlReply, HeaderEchoesTheRequestAndPassesTheCodec) {
  // The request is a valid PCM packet with a 16-byte payload, and every header field that could be
  // echoed is set to a distinct value.
  Packet request = testing::valid_packet(PacketKind::kPcm, "", 16);
  request.header.context_id = 3;
  request.header.epoch = 9;
  request.header.sequence = 77;
  request.header.request_id = 123456789012345ull;
  request.header.sample_offset = 500;
  for (PacketKind kind : {PacketKind::kOkReply, PacketKind::kErrorReply}) {
    const std::string text = kind == PacketKind::kOkReply ? ok_reply_text("pcm", 3)
                                                          : error_reply_text(Error::kOutOfOrder);
    // The third argument becomes the reply's sequence (2), replacing the request's 77.
    const Packet reply = make_reply_packet(request, kind, 2, text);
    // The fields left unset keep WorkerFrameHeader's defaults, so the request's sample offset of
    // 500 must not appear in the reply.
    WorkerFrameHeader want;
    want.version = 1;
    want.kind = to_wire(kind);
    want.header_length = 64;
    want.payload_length = static_cast<std::uint32_t>(text.size());
    want.context_id = 3;
    want.epoch = 9;
    want.sequence = 2;
    want.request_id = 123456789012345ull;
    EXPECT_EQ(reply.header, want);
    EXPECT_EQ(std::string(reply.payload.begin(), reply.payload.end()), text);
    // validate_packet returns no error, so both reply kinds are well-formed packets for the codec.
    EXPECT_FALSE(validate_packet(reply));
  }
}

}  // namespace
}  // namespace morvek
