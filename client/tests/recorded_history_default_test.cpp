// The recorded history fixture is the worker's own default history, value for value.
#include <gtest/gtest.h>

#include <vector>

#include "animation_test_support.h"
#include "common/little_endian.h"
#include "generated/animation_build_paths.h"
#include "morvek/protocol_codec.h"
#include "pose/default_history.h"
#include "recorded_audio/recorded_fixtures.h"

namespace {

using client::animation::build_paths::kClientResourceDir;

TEST(RecordedHistoryFixture, IsTheWorkersDefaultBodyAndFaceHistory) {
  const auto file = animation_test::read_file(std::string(kClientResourceDir) + "/" +
                                              std::string(client::animation::kRecordedHistoryPath));
  ASSERT_EQ(file.size(), 9372u);
  std::vector<float> body;
  std::vector<float> face;
  morvek::fill_default_body_history(body);
  morvek::fill_default_face_history(face);
  ASSERT_EQ(body.size() + face.size(), file.size() / 4);
  for (std::size_t i = 0; i < body.size(); ++i) {
    ASSERT_EQ(common::load_le<float>(file.data() + 4 * i), body[i]) << "body value " << i;
  }
  for (std::size_t i = 0; i < face.size(); ++i) {
    ASSERT_EQ(common::load_le<float>(file.data() + 4 * (body.size() + i)), face[i])
        << "face value " << i;
  }
  // And it is a history the client would send.
  EXPECT_TRUE(client::animation::check_initial_history(body, face));
}

}  // namespace
