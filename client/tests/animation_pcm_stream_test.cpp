// The main road of speech animation through the dispatcher: streams on the test worker answered
// with byte-exact batches at every rate (pushes below 10240 Hz split into packets the worker
// takes), and a realtime stream on the real pack whose batches and tail pass the page's checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "animation_pcm/pcm_port.h"
#include "animation_pcm_test_support.h"
#include "build_paths.h"
#include "common/little_endian.h"
#include "recorded_audio/recorded_fixtures.h"
#include "test_session.h"

namespace {

using namespace pcm_test;

// The pose batch the test worker's windows first .. first + count - 1 make.
Bytes expected_pose_batch(std::uint64_t first, std::uint64_t count) {
  Bytes out;
  for (std::uint32_t v : {0x31465041u, 1u, static_cast<std::uint32_t>(count),
                          static_cast<std::uint32_t>(count * 12), 427u, 52u}) {
    common::append_le<std::uint32_t>(out, v);
  }
  for (std::uint64_t n = first; n < first + count; ++n) {
    for (float v : morvek::test_worker::window_frames(n).body) {
      common::append_le<float>(out, v);
    }
  }
  for (std::uint64_t n = first; n < first + count; ++n) {
    for (float v : morvek::test_worker::window_frames(n).face) {
      common::append_le<float>(out, v);
    }
  }
  return out;
}

// The AnimationResult (source kind 3) of the same windows.
Bytes expected_animation_result(std::uint64_t first, std::uint64_t count) {
  Bytes out;
  for (std::uint32_t v :
       {static_cast<std::uint32_t>(count), static_cast<std::uint32_t>(count * 12), 3u}) {
    common::append_le<std::uint32_t>(out, v);
  }
  for (std::uint64_t n = first; n < first + count; ++n) {
    for (float v : morvek::test_worker::window_frames(n).body) {
      common::append_le<float>(out, v);
    }
  }
  return out;
}

// Windows of 15000 Hz audio: each needs its 6000-sample hop and 5125 samples of look-ahead, which
// the end of the stream stands in for.
std::uint64_t windows_while_streaming(std::uint64_t total) {
  return total < 11125 ? 0 : (total - 5125) / 6000;
}
std::uint64_t windows_after_end(std::uint64_t total) {
  return total / 6000;
}

TEST(PcmPacketLimit, PushesBelow10240HzTravelAsPacketsShorterThanOneHop) {
  const struct {
    std::uint32_t rate;
    std::size_t limit;
  } cases[] = {{8000, 3199},  {9000, 3599},  {10239, 4094},
               {10240, 4096}, {24000, 4096}, {192000, 4096}};
  for (const auto& c : cases) {
    EXPECT_EQ(anim::pcm_packet_limit(c.rate), c.limit) << c.rate;
  }
}

TEST(PcmStream, BatchesAt15000HzAreTheWorkersWindowsByteForByte) {
  auto folder = std::make_shared<worker_test::TestWorkerFolder>();
  {
    PcmApp app(test_worker_environment(folder));
    ASSERT_EQ(app.answer("animation_pcm_start", R"({"inputRate":15000})"), "value null");
    std::uint64_t total = 0;
    std::uint64_t windows = 0;
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      // Pose batches and body-only results alternate; the windows run on across both.
      const bool pose = i % 2 == 0;
      Reply r = app.call(pose ? "animation_pcm_push_pose" : "animation_pcm_push", pcm(4096, total));
      total += 4096;
      const std::uint64_t now = windows_while_streaming(total);
      ASSERT_EQ(r.kind, Reply::Kind::bytes) << describe(r);
      EXPECT_EQ(r.bytes, pose ? expected_pose_batch(windows, now - windows)
                              : expected_animation_result(windows, now - windows));
      windows = now;
    }
    EXPECT_GT(windows, 0u);
    Reply rest = app.call("animation_pcm_finish_pose", json_payload("{}"));
    ASSERT_EQ(rest.kind, Reply::Kind::bytes) << describe(rest);
    EXPECT_EQ(rest.bytes, expected_pose_batch(windows, windows_after_end(total) - windows));
    EXPECT_EQ(app.answer("animation_pcm_push", pcm(16)), R"(rejected "animation_pcm_not_started")");
  }
  worker_test::expect_at_rest();
}

// A realtime stream of 4096-sample pushes at `rate`: every push answers, the windows come in order
// and byte for byte, the drain brings the rest, and the tail ends the stream.
class PcmStreamRates : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(PcmStreamRates, FullPushesAnswerEveryWindowInOrder) {
  const std::uint32_t rate = GetParam();
  auto folder = std::make_shared<worker_test::TestWorkerFolder>();
  {
    PcmApp app(test_worker_environment(folder));
    ASSERT_EQ(app.answer("animation_pcm_start", realtime_start_json(rate, 7)), "value null");
    // At 8000 Hz a full push is 7680 samples at 15000 Hz: more than one hop, every time.
    constexpr int kPushes = 7;
    std::uint64_t windows = 0;
    for (int i = 0; i < kPushes; ++i) {
      SCOPED_TRACE(i);
      Reply r = app.call("animation_pcm_push_pose", pcm(4096, 4096u * i));
      ASSERT_EQ(r.kind, Reply::Kind::bytes) << describe(r);
      const auto got = page_reads_pose_batch(r.bytes);
      ASSERT_TRUE(got);
      EXPECT_EQ(r.bytes, expected_pose_batch(windows, *got));
      windows += *got;
    }
    Reply rest = app.call("animation_pcm_drain_pose", json_payload(R"({"ownerId":7})"));
    ASSERT_EQ(rest.kind, Reply::Kind::bytes) << describe(rest);
    const auto drained = page_reads_pose_batch(rest.bytes);
    ASSERT_TRUE(drained);
    EXPECT_EQ(rest.bytes, expected_pose_batch(windows, *drained));
    windows += *drained;
    // The resampler's latency may move the last window either way.
    const double resampled = 4096.0 * kPushes * 15000.0 / rate;
    EXPECT_NEAR(static_cast<double>(windows), std::floor(resampled / 6000.0), 1.0);

    const auto source = worker_test::body_frames(13);
    Reply tail = app.call("animation_pcm_source_tail",
                          Payload(tail_request(7, worker_test::body_frames(5), source)));
    ASSERT_EQ(tail.kind, Reply::Kind::bytes) << describe(tail);
    Bytes expected;
    for (std::uint32_t v : {0x314C5441u, 1u, 60u, 427u}) {
      common::append_le<std::uint32_t>(expected, v);
    }
    for (float v : morvek::test_worker::tail_frames(source)) {
      common::append_le<float>(expected, v);
    }
    EXPECT_EQ(tail.bytes, expected);
    EXPECT_EQ(app.answer("animation_pcm_push", pcm(16)), R"(rejected "animation_pcm_not_started")");
  }
  worker_test::expect_at_rest();
}

INSTANTIATE_TEST_SUITE_P(Rates, PcmStreamRates, ::testing::Values(8000u, 10239u, 10240u, 24000u),
                         [](const auto& info) { return std::to_string(info.param) + "Hz"; });

// Floats of a byte range.
std::vector<float> floats_at(const Bytes& b, std::size_t offset, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = f32_at(b, offset + 4 * i);
  }
  return out;
}

TEST(PcmStreamRealPack, RealtimeSpeechStreamAnswersWhatThePageAccepts) {
  const std::string resources(build_paths::kClientResourceDir);
  auto history = anim::read_recorded_history(resources);
  ASSERT_TRUE(history) << history.error().text();
  const auto source = floats_at(*history, 24, 2135);
  const auto face = floats_at(*history, 24 + 8540, 208);
  const Bytes speech =
      animation_test::read_file(resources + "/fixtures/recorded-audio/original-audio.f32le");
  {
    PcmApp app(real_pack_environment());
    const std::string start =
        R"({"inputRate":24000,"streamKind":"realtime","ownerId":42,"generationConfig":{"bodySteps":4,"faceSteps":4,"bodyStyle":8,"faceStyle":23,"seed":-1},"initialHistory":)" +
        history_json(source, face) + "}";
    ASSERT_EQ(app.answer("animation_pcm_start", start), "value null");

    // 2.5 s of speech in the page's 1024-sample slices.
    std::vector<float> body;  // every body frame of the motion, in order
    auto take_body = [&body](const Bytes& batch, std::uint32_t windows) {
      const auto values = floats_at(batch, 24, std::size_t{windows} * 12 * 427);
      body.insert(body.end(), values.begin(), values.end());
    };
    std::uint32_t windows = 0;
    for (std::size_t at = 0; at < 60000; at += 1024) {
      Bytes slice(speech.begin() + static_cast<std::ptrdiff_t>(at * 4),
                  speech.begin() + static_cast<std::ptrdiff_t>((at + 1024) * 4));
      Reply r = app.call("animation_pcm_push_pose", Payload(std::move(slice)));
      ASSERT_EQ(r.kind, Reply::Kind::bytes) << at << " " << describe(r);
      const auto got = page_reads_pose_batch(r.bytes);
      ASSERT_TRUE(got) << at;
      take_body(r.bytes, *got);
      windows += *got;
    }
    EXPECT_GT(windows, 0u);
    Reply rest = app.call("animation_pcm_drain_pose", json_payload(R"({"ownerId":42})"));
    ASSERT_EQ(rest.kind, Reply::Kind::bytes) << describe(rest);
    const auto drained = page_reads_pose_batch(rest.bytes);
    ASSERT_TRUE(drained);
    take_body(rest.bytes, *drained);
    ASSERT_GE(body.size(), 18u * 427);

    // The tail leads from the motion's last 5 frames into its first 13.
    const std::span<const float> motion(body);
    Reply tail = app.call("animation_pcm_source_tail",
                          Payload(tail_request(42, motion.last(5 * 427), motion.first(13 * 427))));
    ASSERT_EQ(tail.kind, Reply::Kind::bytes) << describe(tail);
    EXPECT_TRUE(page_reads_tail(tail.bytes));
  }
  worker_test::expect_at_rest();
}

}  // namespace
