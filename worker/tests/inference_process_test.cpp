// Scripted sessions against the real morvek program: the speech fixture's first 4096-sample PCM
// packets, with default histories and after a history packet. The pose-frame packets come in the
// expected number with sound frames; the same seed gives the same bytes in separate processes, a
// negative seed other ones.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "audio/sinc_resampler.h"
#include "build_paths.h"
#include "inference_process_support.h"
#include "inference_test_support.h"

namespace morvek {
namespace {

using testing::configure;
using testing::control;
using testing::header;
using testing::ReplyLine;
using testing::rest_history;
using testing::run_script;
using testing::ScriptRun;

constexpr std::uint32_t kFixtureRate = 16000;
constexpr std::size_t kChunk = 4096;
// The first 32 packets of the fixture (about 8.2 s, 20 windows) keep each test within seconds.
constexpr std::size_t kStreamSamples = 32 * kChunk;

// One stream of the fixture's first packets on context 1 and its end, starting at `sequence`;
// returns the next free sequence.
std::uint64_t add_stream(std::vector<std::string>& script, int epoch, std::uint64_t sequence) {
  const std::size_t samples = kStreamSamples;
  script.push_back(std::string("{\"pcm_file\":\"") + build_paths::kSpeechFixturePath +
                   "\",\"sample_rate\":" + std::to_string(kFixtureRate) +
                   ",\"chunk\":" + std::to_string(kChunk) +
                   ",\"limit\":" + std::to_string(samples) + header(1, epoch, sequence, sequence));
  sequence += (samples + kChunk - 1) / kChunk;
  script.push_back("{\"kind\":6,\"sample_offset\":" + std::to_string(samples) +
                   header(1, epoch, sequence, sequence));
  return sequence + 1;
}

// Windows that stream yields: its 15 kHz length after the flush, over 6000.
std::size_t expected_windows() {
  SincResampler resampler;
  EXPECT_EQ(resampler.set_input_rate(kFixtureRate), std::nullopt);
  const std::span<const float> all = std::span(testing::speech_fixture()).first(kStreamSamples);
  std::size_t total = 0;
  for (std::size_t at = 0; at < all.size(); at += kChunk) {
    std::vector<float> out;
    const std::size_t n = std::min(kChunk, all.size() - at);
    EXPECT_EQ(resampler.resample_to_15k(all.subspan(at, n), out), std::nullopt);
    total += out.size();
  }
  std::vector<float> out;
  EXPECT_EQ(resampler.finish_resampling(out), std::nullopt);
  return (total + out.size()) / 6000;
}

// The pose-frame packets of the replies from `first` up to the next ok "end_stream".
std::vector<const ReplyLine*> stream_poses(const ScriptRun& run, std::size_t& first) {
  std::vector<const ReplyLine*> poses;
  for (; first < run.replies.size(); ++first) {
    const ReplyLine& reply = run.replies[first];
    if (reply.kind == 4) {
      poses.push_back(&reply);
    } else if (reply.kind == 2 && reply.text.find("end_stream") != std::string::npos) {
      ++first;
      break;
    }
  }
  return poses;
}

std::vector<std::string> hashes(const std::vector<const ReplyLine*>& poses) {
  std::vector<std::string> out;
  for (const ReplyLine* p : poses) {
    out.push_back(p->sha256);
  }
  return out;
}

void expect_sound(const std::vector<const ReplyLine*>& poses) {
  for (std::size_t k = 0; k < poses.size(); ++k) {
    SCOPED_TRACE(k);
    const std::span<const float> values(poses[k]->payload);
    ASSERT_EQ(values.size(), 12u * 479u);
    EXPECT_TRUE(testing::face_weights_in_range(values.first(624)));
    EXPECT_TRUE(testing::body_frames_sound(values.subspan(624)));
  }
}

// Ping, create, then per seed: (reset), configure, (history), the stream, end of stream.
std::vector<std::string> session_script(const std::vector<int>& seeds, bool with_history) {
  std::vector<std::string> script = {
      control(R"({"op":"ping"})", 0, 7, 1, 0),
      control(
          R"({"op":"create","profileId":"tovik-speech-v1","bindingId":"0f8fad5b-d9cb-469f-a165-70867728950e"})",
          1, 7, 1, 1),
  };
  int epoch = 7;
  std::uint64_t sequence = 2;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    if (i > 0) {
      script.push_back(control(R"({"op":"reset"})", 1, ++epoch, sequence, sequence));
      ++sequence;
    }
    script.push_back(configure(seeds[i], epoch, sequence++));
    if (with_history) {
      script.push_back(rest_history(epoch, sequence++));
    }
    sequence = add_stream(script, epoch, sequence);
  }
  return script;
}

void check_mode(bool with_history) {
  const std::vector<std::string> script = session_script({7, -1}, with_history);
  // Two separate worker processes, side by side.
  auto first = std::async(std::launch::async, run_script, script, "a");
  const ScriptRun second = run_script(script, "b");
  const ScriptRun one = first.get();

  const std::size_t windows = expected_windows();
  ASSERT_GT(windows, 0u);
  std::vector<std::vector<std::string>> seeded;
  for (const ScriptRun* run : {&one, &second}) {
    EXPECT_EQ(run->exit, "exit 0");
    for (const ReplyLine& reply : run->replies) {
      EXPECT_NE(reply.kind, 5) << reply.text;
    }
    std::size_t at = 0;
    const std::vector<const ReplyLine*> seven = stream_poses(*run, at);
    const std::vector<const ReplyLine*> random = stream_poses(*run, at);
    EXPECT_EQ(seven.size(), windows);
    EXPECT_EQ(random.size(), windows);
    expect_sound(seven);
    expect_sound(random);
    // A negative seed draws other noise than seed 7: no window alike.
    const std::vector<std::string> seven_hashes = hashes(seven);
    const std::vector<std::string> random_hashes = hashes(random);
    for (std::size_t k = 0; k < std::min(seven_hashes.size(), random_hashes.size()); ++k) {
      EXPECT_NE(seven_hashes[k], random_hashes[k]) << k;
    }
    seeded.push_back(seven_hashes);
  }
  EXPECT_EQ(seeded[0], seeded[1]);
}

TEST(InferenceProcess, DefaultHistoriesGiveTheExpectedSoundAndReproducibleFrames) {
  check_mode(false);
}

TEST(InferenceProcess, AnExplicitHistoryGivesTheExpectedSoundAndReproducibleFrames) {
  check_mode(true);
}

}  // namespace
}  // namespace morvek
