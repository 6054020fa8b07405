// What the client sends the worker (MorvekRequest) and the pose-frame packets it keeps from it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace client::animation {

// The generation settings of one worker context, in the order the configure request carries them.
struct GenerationSettings {
  std::int32_t body_steps = 4;
  std::int32_t face_steps = 4;
  std::int32_t body_style = 18;
  std::int32_t face_style = 28;
  std::int32_t seed = -1;

  friend bool operator==(const GenerationSettings&, const GenerationSettings&) = default;
};

// The nine requests, numbered 0 to 8 in the order of the variant below.
namespace request {
struct Ping {};
struct Create {
  std::string binding_id;
};
struct Configure {
  GenerationSettings settings;
};
struct Reset {};
struct Close {};
struct Pcm {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint64_t sample_offset = 0;
};
struct EndStream {
  std::uint64_t total_samples = 0;
};
// 5 body frames (2135 values) and 4 face frames (208 values).
struct History {
  std::vector<float> source;
  std::vector<float> face;
};
// 5 history body frames (2135 values) and 13 source body frames (5551 values).
struct Tail {
  std::vector<float> history;
  std::vector<float> source;
};
}  // namespace request

using RequestBody =
    std::variant<request::Ping, request::Create, request::Configure, request::Reset, request::Close,
                 request::Pcm, request::EndStream, request::History, request::Tail>;

// One request as the pipe thread encodes it, with the binding fields it travels under.
struct MorvekRequest {
  RequestBody request;
  std::uint64_t sequence = 0;
  std::uint64_t request_id = 0;
  std::uint32_t epoch = 0;
  std::uint32_t context_id = 0;
};

// One pose-frame packet as received: 22992 payload bytes (12 face frames of 52 weights, then 12
// body frames of 427 values, little-endian floats) and the header fields it came with.
struct PoseFramePacket {
  std::vector<std::uint8_t> payload;
  std::uint64_t sequence = 0;
  std::uint64_t request_id = 0;
  std::uint32_t context_id = 0;
  std::uint32_t epoch = 0;
};

}  // namespace client::animation
