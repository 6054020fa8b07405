// The recorded-audio fixtures: the files the build laid out, their headers, and every refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "animation_test_support.h"
#include "build_paths.h"
#include "client_test_support.h"
#include "common/little_endian.h"
#include "common/sha256.h"
#include "recorded_audio/recorded_fixtures.h"

namespace {

using animation_test::Bytes;
using animation_test::read_file;
using animation_test::ScratchDir;
using animation_test::write_file;
using build_paths::kClientResourceDir;
namespace anim = client::animation;

// Every test that needs the shipped bytes reads them from this folder, which the build filled with
// the real fixtures.
const std::string kResourceDir(kClientResourceDir);

// One row per fixture kind, so the tests that apply to both kinds can loop over audio and history
// alike. Each row holds the kind's path under a resource folder, its size on disk, its reader and
// reply functions, and the three codes that kind answers with.
struct FixtureKind {
  const char* name;
  std::string_view relative_path;
  std::size_t file_size;
  // Takes a resource folder and yields the 24-byte header followed by the file's bytes, or the
  // failure code.
  std::function<common::Expected<Bytes, common::Code>(std::string_view)> read;
  // Takes an optional resource folder. std::nullopt stands for having no folder at all, which
  // answers the not_installed code.
  std::function<platform::shell::Reply(const std::optional<std::string>&)> reply;
  std::string missing;
  std::string invalid;
  std::string not_installed;
};

// The sizes here are the raw file lengths. The readers return 24 bytes more, because they add the
// header.
const FixtureKind kKinds[] = {
    {"audio", anim::kRecordedAudioPath, 3513600,
     [](std::string_view dir) { return anim::read_recorded_audio(dir); },
     anim::recorded_audio_reply, "recorded_audio_missing", "recorded_audio_invalid",
     "recorded_audio_not_installed"},
    {"history", anim::kRecordedHistoryPath, 9372,
     [](std::string_view dir) { return anim::read_recorded_history(dir); },
     anim::recorded_history_reply, "recorded_history_missing", "recorded_history_invalid",
     "recorded_history_not_installed"},
};

// Turns a read result into "ok" or its code text, so each case compares with a single string.
std::string code_of(const common::Expected<Bytes, common::Code>& result) {
  return result ? std::string("ok") : std::string(result.error().text());
}

TEST(RecordedFixtures, AudioResultHasItsHeaderAndTheFileUnchanged) {
  auto result = anim::read_recorded_audio(kResourceDir);
  ASSERT_TRUE(result) << result.error().text();
  // The 3513600 bytes of the file plus the 24-byte header.
  ASSERT_EQ(result->size(), 3513624u);
  const Bytes header = {0x52, 0x41, 0x55, 0x31, 0x01, 0x00, 0x00, 0x00, 0xC0, 0x5D, 0x00, 0x00,
                        0x40, 0x67, 0x0D, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The header must match this table byte for byte. The next line checks the first four bytes
  // again as one little-endian word.
  EXPECT_EQ(Bytes(result->begin(), result->begin() + 24), header);
  EXPECT_EQ(common::load_le<std::uint32_t>(result->data()), 827670866u);
  const Bytes file = read_file(kResourceDir + "/" + std::string(anim::kRecordedAudioPath));
  // After the header, the result is the file unchanged. std::equal with three iterators reads only
  // file.size() bytes from the result, and the size assertion above keeps that read in range.
  EXPECT_TRUE(std::equal(file.begin(), file.end(), result->begin() + 24));

  // Real speech: finite samples, not silence, within full scale.
  float peak = 0;
  // Samples are little-endian 4-byte floats that start right after the header, so there are
  // (3513624 - 24) / 4 = 878400 of them.
  for (std::size_t i = 24; i < result->size(); i += 4) {
    const float v = common::load_le<float>(result->data() + i);
    ASSERT_TRUE(std::isfinite(v));
    peak = std::max(peak, std::fabs(v));
  }
  // A peak above 0.1 rules out silence or near-silence. A peak of at most 1.0 keeps the audio
  // within full scale.
  EXPECT_GT(peak, 0.1f);
  EXPECT_LE(peak, 1.0f);
}

TEST(RecordedFixtures, HistoryResultHasItsHeaderAndUnitRestPose) {
  auto result = anim::read_recorded_history(kResourceDir);
  ASSERT_TRUE(result) << result.error().text();
  // The 9372 bytes of the file plus the 24-byte header.
  ASSERT_EQ(result->size(), 9396u);
  const Bytes header = {0x52, 0x48, 0x49, 0x31, 0x01, 0x00, 0x00, 0x00, 0x57, 0x08, 0x00, 0x00,
                        0xD0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Bytes(result->begin(), result->begin() + 24), header);
  EXPECT_EQ(common::load_le<std::uint32_t>(result->data()), 826886226u);
  const Bytes file = read_file(kResourceDir + "/" + std::string(anim::kRecordedHistoryPath));
  EXPECT_TRUE(std::equal(file.begin(), file.end(), result->begin() + 24));

  // What the page relies on: five source frames whose 61 quaternions are unit.
  for (int frame = 0; frame < 5; ++frame) {
    // A frame spans 427 floats, and its 61 quaternions fill the last 244 of them, since 183 + 61 *
    // 4 = 427.
    for (int q = 0; q < 61; ++q) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) {
        // Float index frame * 427 + 183 + 4q + k, counted from the end of the header. For example,
        // frame 1, quaternion 0, component 0 is float 610, which sits at byte 24 + 2440 = 2464.
        const float v =
            common::load_le<float>(result->data() + 24 + 4 * (frame * 427 + 183 + 4 * q + k));
        sum += double{v} * v;
      }
      // Each quaternion's length must be within 0.001 of 1.
      EXPECT_NEAR(std::sqrt(sum), 1.0, 0.001);
    }
  }
}

// Both kinds are read twice from the same folder, and the two results must compare equal.
TEST(RecordedFixtures, TwoReadsGiveTheSameBytes) {
  for (const FixtureKind& kind : kKinds) {
    auto first = kind.read(kResourceDir);
    auto second = kind.read(kResourceDir);
    ASSERT_TRUE(first && second) << kind.name;
    EXPECT_EQ(*first, *second) << kind.name;
  }
}

// With no resource folder at all, the reply answers not_installed rather than missing.
TEST(RecordedFixtures, NoResourceDirectoryIsEachCommandsNotInstalledCode) {
  for (const FixtureKind& kind : kKinds) {
    EXPECT_EQ(client_test::describe(kind.reply(std::nullopt)),
              "rejected \"" + kind.not_installed + "\"")
        << kind.name;
  }
}

TEST(RecordedFixtures, RepliesCarryTheRawBytesOrTheCode) {
  // Each reply carries the same byte count as its reader's result, header included.
  EXPECT_EQ(client_test::describe(anim::recorded_audio_reply(kResourceDir)), "bytes 3513624");
  EXPECT_EQ(client_test::describe(anim::recorded_history_reply(kResourceDir)), "bytes 9396");
  // An empty scratch folder has no fixture in it, so the answer is the missing code, not invalid.
  ScratchDir empty;
  EXPECT_EQ(client_test::describe(anim::recorded_audio_reply(empty.path())),
            R"(rejected "recorded_audio_missing")");
}

// Each case lays the fixture out in a scratch resource folder, starting from the real file.
struct BadFixture {
  const char* name;
  // Receives the path where the fixture belongs and its own copy of the real bytes, which it may
  // alter before writing.
  std::function<void(const std::string& path, Bytes real)> lay_out;
  // When false, the case expects the kind's invalid code.
  bool missing;  // the missing code rather than the invalid one
};

// Only the two cases that put nothing at the path expect missing. Anything wrong that sits at the
// path, or that blocks it, expects invalid.
const BadFixture kBadFixtures[] = {
    {"absent", [](const std::string&, Bytes) {}, true},
    {"no fixtures folder at all", [](const std::string&, Bytes) {}, true},
    {"one byte longer",
     [](const std::string& path, Bytes real) {
       // The real content with one extra zero byte appended.
       real.push_back(0);
       write_file(path, real);
     },
     false},
    {"one byte shorter",
     [](const std::string& path, Bytes real) {
       real.pop_back();
       write_file(path, real);
     },
     false},
    {"one byte changed",
     [](const std::string& path, Bytes real) {
       // Flips the lowest bit of the middle byte. The size stays the same, so only the content
       // check can catch it.
       real[real.size() / 2] ^= 0x01;
       write_file(path, real);
     },
     false},
    {"a folder in its place",
     [](const std::string& path, Bytes) { std::filesystem::create_directories(path); }, false},
    {"a FIFO in its place",
     [](const std::string& path, Bytes) {
       std::filesystem::create_directories(std::filesystem::path(path).parent_path());
       // Makes a named pipe with mode 0600 where the file should be. If mkfifo fails, the ASSERT
       // ends only the lambda, but the test is still marked failed.
       ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
     },
     false},
    {"its parent is a file",
     [](const std::string& path, Bytes) {
       // The fixture's parent path becomes a regular file holding "x", so nothing can exist at the
       // fixture path. The answer is invalid, not missing.
       write_file(std::filesystem::path(path).parent_path().string(), "x");
     },
     false},
};

TEST(RecordedFixtures, BadFixturesGiveTheirCodes) {
  for (const FixtureKind& kind : kKinds) {
    // The real bytes are read once per kind. Each case receives its own copy by value.
    const Bytes real = read_file(kResourceDir + "/" + std::string(kind.relative_path));
    for (const BadFixture& bad : kBadFixtures) {
      // A fresh scratch folder for every case, so nothing one case lays out can affect the next.
      ScratchDir resources;
      const std::string path = resources / kind.relative_path;
      // Only the case named this way goes without the fixtures folder. Every other case starts
      // with that folder in place.
      if (std::string_view(bad.name) != "no fixtures folder at all") {
        std::filesystem::create_directories(resources / "fixtures");
      }
      bad.lay_out(path, real);
      EXPECT_EQ(code_of(kind.read(resources.path())), bad.missing ? kind.missing : kind.invalid)
          << kind.name << ": " << bad.name;
    }
  }
}

TEST(RecordedFixtures, TheRealBytesElsewhereAreAcceptedAndOnlyTheDigestDecides) {
  ScratchDir resources;
  const Bytes history = read_file(kResourceDir + "/" + std::string(anim::kRecordedHistoryPath));
  write_file(resources / anim::kRecordedHistoryPath, history);
  // The real bytes placed in another resource folder are accepted, so the folder's location does
  // not decide.
  EXPECT_EQ(code_of(anim::read_recorded_history(resources.path())), "ok");

  // The right size and any other content: only the matching digest lets it through.
  Bytes other(9372, 0);
  write_file(resources / anim::kRecordedHistoryPath, other);
  EXPECT_EQ(code_of(anim::read_recorded_history(resources.path())), "recorded_history_invalid");
  // The second argument supplies the digest to match. Given the digest of these zeros, the same
  // file reads "ok".
  EXPECT_EQ(code_of(anim::read_recorded_history(resources.path(), common::sha256(other))), "ok");
}

}  // namespace
