// The binary results against golden files written from the format tables by a separate tool, and
// the builders' refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "animation_pcm/animation_results.h"
#include "animation_test_support.h"
#include "build_paths.h"
#include "common/little_endian.h"

namespace {

using animation_test::Bytes;
using animation_test::read_file;
using build_paths::kResultGoldensDir;
using client::animation::AnimationSourceKind;
using client::animation::build_animation_result;
using client::animation::build_pose_batch;
using client::animation::build_tail_result;
using client::animation::PoseFramePacket;

// One packet payload is taken as 624 face floats followed by 5124 body floats, 5748 floats in all:
// the checks below find the first face value at payload float 0 and the first body value at float
// 624, and 624 + 12 x 427 = 5748 = 22992 / 4.
constexpr std::size_t kPayloadSize = 22992;

Bytes golden(const std::string& name) {
  return read_file(std::string(kResultGoldensDir) + "/" + name);
}

// The golden file is cut into whole payloads by its own size rather than by the expected 341, so a
// file of the wrong length fails the size check but still yields usable packets; sequences run 0,
// 1, 2 … in file order, and every other id is 1.
std::vector<PoseFramePacket> golden_packets() {
  const Bytes all = golden("pose-packets.bin");
  EXPECT_EQ(all.size(), 341 * kPayloadSize);
  std::vector<PoseFramePacket> packets(all.size() / kPayloadSize);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    packets[i].payload.assign(all.begin() + i * kPayloadSize, all.begin() + (i + 1) * kPayloadSize);
    packets[i].sequence = i;
    packets[i].request_id = 1;
    packets[i].context_id = 1;
    packets[i].epoch = 1;
  }
  return packets;
}

std::vector<float> golden_tail_frames() {
  const Bytes bytes = golden("tail-frames.f32le");
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = common::load_le<float>(bytes.data() + 4 * i);
  }
  return values;
}

// Writes one little-endian float at a float index of the payload; the index must lie inside the
// payload.
void set_float(PoseFramePacket& packet, std::size_t index, float value) {
  common::store_le<float>(packet.payload.data() + 4 * index, value);
}

// A view of the leading `count` packets; `count` must not exceed the vector's size.
std::span<const PoseFramePacket> first(const std::vector<PoseFramePacket>& packets,
                                       std::size_t count) {
  return std::span<const PoseFramePacket>(packets).first(count);
}

// Each case pairs a packet count with a different source kind, so both the frame sections and the
// kind word are checked against a separate golden file.
TEST(AnimationResults, AnimationResultMatchesTheGoldenFiles) {
  const auto packets = golden_packets();
  const struct {
    std::size_t count;
    AnimationSourceKind kind;
  } cases[] = {{0, AnimationSourceKind::builtin_tone},
               {1, AnimationSourceKind::shipped_mock},
               {341, AnimationSourceKind::playback_pcm}};
  for (const auto& c : cases) {
    EXPECT_EQ(build_animation_result(first(packets, c.count), c.kind),
              golden("animation-result-" + std::to_string(c.count) + ".bin"))
        << c.count << " packets";
  }
  // No packets: windows 0, frames 0 and the source kind, nothing else.
  EXPECT_EQ(build_animation_result({}, AnimationSourceKind::recorded_replay),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(AnimationResults, PoseBatchMatchesTheGoldenFiles) {
  const auto packets = golden_packets();
  // Counts 0, 1 and 341 cover the empty batch, a single window and the largest set of golden
  // packets.
  for (std::size_t count : {0u, 1u, 341u}) {
    auto batch = build_pose_batch(first(packets, count));
    ASSERT_TRUE(batch) << count << " packets";
    EXPECT_EQ(*batch, golden("pose-batch-" + std::to_string(count) + ".bin"))
        << count << " packets";
  }
  auto one = build_pose_batch(first(packets, 1));
  ASSERT_TRUE(one);
  // 24 header bytes plus 12 frames of 1916 bytes each (427 body and 52 face floats, 4 bytes
  // apiece): 24 + 12 x 1916 = 23016.
  ASSERT_EQ(one->size(), 23016u);
  // The first body value is payload float 624, the first face value payload float 0.
  EXPECT_EQ(std::memcmp(one->data() + 24, packets[0].payload.data() + 4 * 624, 4), 0);
  // The face section follows every body frame of the batch, so with one packet it starts at 24 +
  // 12 x 1708.
  EXPECT_EQ(std::memcmp(one->data() + 24 + 12 * 1708, packets[0].payload.data(), 4), 0);
  auto largest = build_pose_batch(packets);
  ASSERT_TRUE(largest);
  // 341 packets give 341 x 12 = 4092 frames and 24 + 4092 x 1916 = 7840296 bytes; the frame count
  // is the word at offset 12.
  EXPECT_EQ(largest->size(), 7840296u);
  EXPECT_EQ(common::load_le<std::uint32_t>(largest->data() + 12), 4092u);
}

TEST(AnimationResults, PoseBatchRefusals) {
  auto packets = golden_packets();
  auto extra = packets;
  extra.push_back(packets[0]);
  // One more packet would make 4104 frames; a batch of 342 packets is refused outright, while 341
  // is the largest set built above.
  EXPECT_FALSE(build_pose_batch(extra)) << "342 packets";

  const struct {
    const char* name;
    std::function<void(PoseFramePacket&)> spoil;
    bool refused;
  } cases[] = {
      {"face weight 1.0000001", [](PoseFramePacket& p) { set_float(p, 5, 1.0000001f); }, true},
      {"face weight below 0", [](PoseFramePacket& p) { set_float(p, 623, -0.0001f); }, true},
      {"NaN in the body",
       [](PoseFramePacket& p) { set_float(p, 5000, std::numeric_limits<float>::quiet_NaN()); },
       true},
      {"infinity in the face",
       [](PoseFramePacket& p) { set_float(p, 0, std::numeric_limits<float>::infinity()); }, true},
      {"22988 bytes", [](PoseFramePacket& p) { p.payload.resize(22988); }, true},
      {"22996 bytes", [](PoseFramePacket& p) { p.payload.resize(22996); }, true},
      {"body quaternion of norm 2",
       [](PoseFramePacket& p) {
         // Body value 183 is where the quaternions begin; setting all four parts to 1 gives norm
         // 2, which the pose builder accepts, unlike the tail builder below.
         for (int k = 0; k < 4; ++k) {
           set_float(p, 624 + 183 + k, 1.0f);
         }
       },
       false},
      {"face weights 0 and 1",
       [](PoseFramePacket& p) {
         // Weights of exactly 0 and 1 are inside the accepted face range; only values beyond it
         // are refused.
         set_float(p, 0, 0.0f);
         set_float(p, 1, 1.0f);
       },
       false},
  };
  for (const auto& c : cases) {
    // The spoiled packet last, after good ones: every packet is checked.
    std::vector<PoseFramePacket> list(packets.begin(), packets.begin() + 3);
    // Only the third packet is spoiled, so a refusal shows the builder checks packets past the
    // first.
    c.spoil(list.back());
    auto batch = build_pose_batch(list);
    EXPECT_EQ(!batch, c.refused) << c.name;
    if (!batch) {
      EXPECT_EQ(batch.error().text(), "animation_pcm_invalid_pose") << c.name;
    }
  }
}

TEST(AnimationResults, TailResultMatchesTheGoldenFileAndRefusesBadFrames) {
  const std::vector<float> frames = golden_tail_frames();
  // 25620 floats are 60 frames of 427 body values.
  ASSERT_EQ(frames.size(), 25620u);
  auto tail = build_tail_result(frames);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, golden("tail-result.bin"));

  // One quaternion of the 37th frame made (w, 0, 0, 0).
  auto with_quaternion = [&frames](float w) {
    std::vector<float> v = frames;
    // Frame index 36 is the 37th frame; 183 + 4 x 20 is the first part of its 21st quaternion, so
    // setting (w, 0, 0, 0) makes that quaternion's norm equal to |w|.
    const std::size_t at = 36 * 427 + 183 + 4 * 20;
    v[at] = w;
    v[at + 1] = v[at + 2] = v[at + 3] = 0.0f;
    return v;
  };
  const struct {
    const char* name;
    std::vector<float> input;
    bool refused;
  } cases[] = {
      {"25619 floats", std::vector<float>(frames.begin(), frames.end() - 1), true},
      {"25621 floats",
       [&frames] {
         auto v = frames;
         v.push_back(0.0f);
         return v;
       }(),
       true},
      {"an infinity",
       [&frames] {
         auto v = frames;
         v[7] = std::numeric_limits<float>::infinity();
         return v;
       }(),
       true},
      {"a NaN quaternion", with_quaternion(std::numeric_limits<float>::quiet_NaN()), true},
      {"norm 1.0011", with_quaternion(1.0011f), true},
      {"norm 0.9989", with_quaternion(0.9989f), true},
      {"norm 1.0009", with_quaternion(1.0009f), false},
      {"norm 0.9991", with_quaternion(0.9991f), false},
  };
  // Norms of 1 ± 0.0011 are refused and 1 ± 0.0009 accepted, which puts the allowed distance from
  // unit length between those two values.
  for (const auto& c : cases) {
    auto result = build_tail_result(c.input);
    EXPECT_EQ(!result, c.refused) << c.name;
    if (result) {
      // 16 header bytes plus 60 frames of 1708 bytes: 16 + 60 x 1708 = 102496.
      EXPECT_EQ(result->size(), 102496u) << c.name;
    } else {
      EXPECT_EQ(result.error().text(), "animation_pcm_invalid_tail") << c.name;
    }
  }
}

}  // namespace
