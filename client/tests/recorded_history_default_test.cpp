// The recorded history fixture is the worker's own default history, value for value, except for the
// child offsets: those carry the recorded profile (each rest offset with x negated), because the
// worker copies a history's child offsets into every frame it makes and the reference character
// only plays frames of that profile.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "animation_test_support.h"
#include "build_paths.h"
#include "common/little_endian.h"
#include "morvek/protocol_codec.h"
#include "pose/default_history.h"
#include "recorded_audio/recorded_fixtures.h"

namespace {

using build_paths::kClientResourceDir;

constexpr std::size_t kFrameValues = morvek::kBodyFrameValues;
constexpr std::size_t kOffsetsBegin = 3;    // joint 1's child offset
constexpr std::size_t kOffsetsEnd = 183;    // past joint 60's

TEST(RecordedHistoryFixture, IsTheWorkersDefaultHistoryWithTheRecordedProfilesOffsets) {
  const auto file = animation_test::read_file(std::string(kClientResourceDir) + "/" +
                                              std::string(client::animation::kRecordedHistoryPath));
  ASSERT_EQ(file.size(), 9372u);
  std::vector<float> body;
  std::vector<float> face;
  morvek::fill_default_body_history(body);
  morvek::fill_default_face_history(face);
  ASSERT_EQ(body.size() + face.size(), file.size() / 4);
  const auto value = [&](std::size_t i) { return common::load_le<float>(file.data() + 4 * i); };

  std::vector<float> history(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    history[i] = value(i);
    const std::size_t slot = i % kFrameValues;
    if (slot < kOffsetsBegin || slot >= kOffsetsEnd) {
      ASSERT_EQ(history[i], body[i]) << "body value " << i;
    } else {
      // The same offsets in every frame.
      ASSERT_EQ(history[i], value(slot)) << "body value " << i;
    }
  }
  for (std::size_t joint = 1; joint <= 60; ++joint) {
    const float* offset = history.data() + 3 * joint;
    EXPECT_GT(std::hypot(offset[0], offset[1], offset[2]), 0.01f) << "joint " << joint;
  }
  // upperarm_l and upperarm_r: their rest offsets' x, negated.
  EXPECT_EQ(history[3 * 10], 0.15286094f);
  EXPECT_EQ(history[3 * 32], -0.152859882f);
  for (std::size_t i = 0; i < face.size(); ++i) {
    ASSERT_EQ(value(body.size() + i), face[i]) << "face value " << i;
  }
  // And it is a history the client would send.
  EXPECT_TRUE(client::animation::check_initial_history(history, face));
}

}  // namespace
