// Request packets for the dispatcher's tests, one builder per request, with the ids spelled out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/worker_dispatcher.h"
#include "protocol_test_packets.h"

namespace morvek::testing {

// Every request of a test carries this request id plus its sequence, so that replies can be
// matched.
inline constexpr std::uint64_t kRequestIdBase = 1000;

// Writes n in decimal over the id's last characters; for example n = 12 gives an id ending in
// ...000000000012.
inline std::string binding_id(int n) {
  std::string id = "00000000-0000-4000-8000-000000000000";
  const std::string digits = std::to_string(n);
  id.replace(id.size() - digits.size(), digits.size(), digits);
  return id;
}

// Request id = kRequestIdBase + sequence, for example sequence 3 gives 1003, so every request
// built here carries a nonzero request id.
inline Packet on_context(Packet p, std::uint32_t context, std::uint32_t epoch,
                         std::uint64_t sequence) {
  p.header.context_id = context;
  p.header.epoch = epoch;
  p.header.sequence = sequence;
  p.header.request_id = kRequestIdBase + sequence;
  return p;
}

// A ping names context 0 and request id 0.
inline Packet ping(std::uint32_t epoch, std::uint64_t sequence) {
  Packet p = control_packet("{\"op\":\"ping\"}", 0, epoch, sequence, 0);
  return p;
}

// binding 0 means the context id is used as the binding number, so contexts get distinct binding
// ids unless a test passes the same number twice.
inline Packet create(std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence,
                     int binding = 0, std::string_view profile = kSpeechProfileId) {
  const std::string json = "{\"op\":\"create\",\"profileId\":\"" + std::string(profile) +
                           "\",\"bindingId\":\"" +
                           binding_id(binding == 0 ? static_cast<int>(context) : binding) + "\"}";
  return on_context(control_packet(json), context, epoch, sequence);
}

// Only the seed varies; the steps and styles are fixed.
inline Packet configure(std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence,
                        int seed = 7) {
  const std::string json =
      "{\"op\":\"configure\",\"bodySteps\":4,\"faceSteps\":4,\"bodyStyle\":18,\"faceStyle\":28,"
      "\"seed\":" +
      std::to_string(seed) + "}";
  return on_context(control_packet(json), context, epoch, sequence);
}

inline Packet reset(std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence) {
  return on_context(control_packet("{\"op\":\"reset\"}"), context, epoch, sequence);
}

inline Packet close(std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence) {
  return on_context(control_packet("{\"op\":\"close\"}"), context, epoch, sequence);
}

// count samples at the rate from the offset; sample i of the stream holds a small value that
// follows from its offset, so windows can be checked.
inline float stream_sample(std::uint64_t index) {
  // index % 2001 lies in 0..2000, and after subtracting 1000 and dividing by 1024 a sample lies
  // within about ±0.98; index 0 gives -1000/1024, and the pattern repeats every 2001 samples.
  return static_cast<float>(static_cast<int>(index % 2001) - 1000) / 1024.0f;
}

// Each sample comes from its absolute stream index, so the samples in a window depend only on the
// offsets; the rate defaults to 15000.
inline Packet pcm(std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence,
                  std::uint64_t offset, std::uint32_t count, std::uint32_t rate = 15000) {
  std::vector<float> samples(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    samples[i] = stream_sample(offset + i);
  }
  Packet p = valid_packet(PacketKind::kPcm, "", count);
  // The payload is replaced with the samples encoded as floats.
  p.payload = float_payload(samples);
  p.header.sample_rate = rate;
  p.header.sample_offset = offset;
  return on_context(std::move(p), context, epoch, sequence);
}

inline Packet end_of_stream(std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence,
                            std::uint64_t offset) {
  // An end of stream carries no samples, only the offset where the stream stopped.
  Packet p = valid_packet(PacketKind::kEndOfStream);
  p.header.sample_offset = offset;
  return on_context(std::move(p), context, epoch, sequence);
}

// The body values of the history packet (5 frames) and its face values (4 frames).
inline std::vector<float> history_body_values() {
  std::vector<float> v(kHistoryBodyValues);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Body value i is i / 4096, so values rise steadily and each index can be traced in the
    // output.
    v[i] = static_cast<float>(i) / 4096.0f;
  }
  return v;
}
inline std::vector<float> history_face_values() {
  std::vector<float> v(kHistoryFaceValues);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Face values repeat every 13 indices in sixteenths.
    v[i] = static_cast<float>(i % 13) / 16.0f;
  }
  return v;
}

// One payload holds all body values followed by all face values, in that order.
inline Packet history(std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence) {
  std::vector<float> values = history_body_values();
  const std::vector<float> face = history_face_values();
  values.insert(values.end(), face.begin(), face.end());
  Packet p = valid_packet(PacketKind::kHistory);
  p.payload = float_payload(values);
  return on_context(std::move(p), context, epoch, sequence);
}

// 18 source frames of 427 values.
inline std::vector<float> tail_source_values() {
  std::vector<float> v(kTailSourceFrameCount * kBodyValuesPerFrame);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Every value is at least 1 and rises by 1/16384 per index.
    v[i] = 1.0f + static_cast<float>(i) / 16384.0f;
  }
  return v;
}

inline Packet tail_request(std::uint32_t context, std::uint32_t epoch, std::uint64_t sequence) {
  Packet p = valid_packet(PacketKind::kTailRequest);
  p.payload = float_payload(tail_source_values());
  return on_context(std::move(p), context, epoch, sequence);
}

}  // namespace morvek::testing
