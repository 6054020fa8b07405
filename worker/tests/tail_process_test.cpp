// A scripted session against the real morvek program that ends in a motion tail: create,
// configure, history, the speech fixture's first packets, end of stream, tail, and a second tail.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "build_paths.h"
#include "inference_process_support.h"
#include "pose/body_frame.h"
#include "tail_test_frames.h"

namespace morvek {
namespace {

using testing::control;
using testing::header;
using testing::ScriptRun;

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kStreamSamples = 8 * kChunk;

std::string tail_request(std::uint64_t sequence) {
  const std::vector<float> frames = testing::tail_request_frames();
  std::ostringstream floats;
  floats.precision(9);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    floats << (i == 0 ? "" : ",") << frames[i];
  }
  return "{\"kind\":8,\"floats\":[" + floats.str() + "]" + header(1, 7, sequence, sequence);
}

std::vector<std::string> tail_script() {
  std::vector<std::string> script = {
      control(R"({"op":"ping"})", 0, 7, 1, 0),
      control(
          R"({"op":"create","profileId":"tovik-speech-v1","bindingId":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
          1, 7, 1, 1),
      testing::configure(7, 7, 2),
      testing::rest_history(7, 3),
      std::string("{\"pcm_file\":\"") + build_paths::kSpeechFixturePath +
          "\",\"sample_rate\":16000,\"chunk\":4096,\"limit\":" + std::to_string(kStreamSamples) +
          header(1, 7, 4, 4),
  };
  const std::uint64_t next = 4 + kStreamSamples / kChunk;
  script.push_back("{\"kind\":6,\"sample_offset\":" + std::to_string(kStreamSamples) +
                   header(1, 7, next, next));
  script.push_back(tail_request(next + 1));
  script.push_back(tail_request(next + 2));
  return script;
}

TEST(TailProcess, OneTailOfSixtyFramesEndingOnTheClipThenContextClosed) {
  const std::vector<std::string> script = tail_script();
  auto other = std::async(std::launch::async, testing::run_script, script, "tail_a");
  const ScriptRun run = testing::run_script(script, "tail_b");
  const ScriptRun again = other.get();

  const std::vector<float> request = testing::tail_request_frames();
  for (const ScriptRun* r : {&run, &again}) {
    EXPECT_EQ(r->exit, "exit 2");
    ASSERT_GE(r->replies.size(), 4u);
    const std::size_t n = r->replies.size();
    // ..., ok "end_stream", the tail frames, ok "tail", then the second tail's error.
    EXPECT_NE(r->replies[n - 4].text.find("\"op\":\"end_stream\""), std::string::npos)
        << r->replies[n - 4].text;
    const testing::ReplyLine& frames = r->replies[n - 3];
    EXPECT_EQ(frames.kind, 9);
    EXPECT_EQ(r->replies[n - 2].kind, 2);
    EXPECT_NE(r->replies[n - 2].text.find("\"op\":\"tail\""), std::string::npos);
    EXPECT_EQ(r->replies[n - 1].kind, 5);
    EXPECT_EQ(r->replies[n - 1].text, R"({"ok":false,"code":"context_closed","retryable":false})");

    ASSERT_EQ(frames.payload.size(), 60u * 427u);
    EXPECT_TRUE(testing::body_frames_sound(frames.payload));
    // The last frame holds the rotations of request frame 6 (source frame 1), up to sign.
    const float* last = frames.payload.data() + 59 * BodyFrame::kValues;
    const float* source1 = request.data() + 6 * BodyFrame::kValues;
    for (std::size_t j = 0; j < BodyFrame::kJoints; ++j) {
      const float* q = last + BodyFrame::quaternion(j);
      const float* t = source1 + BodyFrame::quaternion(j);
      const float sign = q[0] * t[0] + q[1] * t[1] + q[2] * t[2] + q[3] * t[3] < 0 ? -1.0f : 1.0f;
      for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(q[k], sign * t[k], 1e-6) << "joint " << j;
      }
    }
  }
  // Deterministic: the same request gives the same bytes in another process.
  EXPECT_EQ(run.replies[run.replies.size() - 3].sha256,
            again.replies[again.replies.size() - 3].sha256);
}

}  // namespace
}  // namespace morvek
