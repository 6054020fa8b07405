// The fixture files of the fixture and replay runs: the bounded reader, the speech fixture, the
// IRF1 and body-only replays with every refusal, the replay command, and the files the build made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <variant>

#include "animation_fixture/fixture_files.h"
#include "animation_fixture/fixture_run.h"
#include "animation_test_support.h"
#include "build_paths.h"
#include "client_test_support.h"
#include "common/little_endian.h"
#include "common/sha256.h"

namespace {

namespace anim = client::animation;
using animation_test::Bytes;
using animation_test::ScratchDir;
using animation_test::write_file;

// Quiet NaN, written into files to see them refused.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Reduces a read to a comparable string: the byte count when bytes came back, "missing" for
// FixtureMissing, and "invalid" for any other alternative.
std::string outcome(const anim::FixtureFile& file) {
  if (const auto* bytes = std::get_if<Bytes>(&file)) {
    return "bytes " + std::to_string(bytes->size());
  }
  return std::holds_alternative<anim::FixtureMissing>(file) ? "missing" : "invalid";
}

// Little-endian float bytes, the on-disk form of the fixture files.
Bytes floats(std::initializer_list<float> values) {
  Bytes out;
  for (const float v : values) {
    common::append_le<float>(out, v);
  }
  return out;
}

TEST(FixtureFiles, BoundedReaderRefusesWhatItMustNotRead) {
  ScratchDir dir;
  EXPECT_EQ(outcome(anim::read_fixture_file(dir.path(), "absent", 10)), "missing");
  // A file exactly as long as the limit is read; the limit-9 call below shows one byte over the
  // limit makes the read invalid rather than truncated.
  write_file(dir / "ten", Bytes(10, 1));
  EXPECT_EQ(outcome(anim::read_fixture_file(dir.path(), "ten", 10)), "bytes 10");
  EXPECT_EQ(outcome(anim::read_fixture_file(dir.path(), "ten", 9)), "invalid");
  write_file(dir / "empty", Bytes{});
  // An empty file is a valid read of zero bytes, not a missing file.
  EXPECT_EQ(outcome(anim::read_fixture_file(dir.path(), "empty", 9)), "bytes 0");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  // A directory under the requested name is invalid, not missing.
  EXPECT_EQ(outcome(anim::read_fixture_file(dir.path(), "folder", 10)), "invalid");
  // A FIFO with no writer would block a plain open or read; it is refused at once.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(outcome(anim::read_fixture_file(dir.path(), "fifo", 10)), "invalid");
}

TEST(FixtureFiles, SpeechFixtureCountsAsAbsentWhenRefused) {
  struct Case {
    const char* name;
    std::optional<Bytes> file;  // nothing: no file
    std::optional<std::size_t> samples;
  };
  // The limit is 1200000 bytes, 300000 four-byte samples; four more bytes is one sample over. An
  // empty file, a length that is not a multiple of 4 and any non-finite sample all read as no
  // speech, the same as an absent file.
  const Case cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
      {"three samples", floats({0.5f, -0.25f, 0.0f}), 3},
      {"at the limit", Bytes(1200000, 0), 300000},
      {"one sample over", Bytes(1200004, 0), std::nullopt},
      {"not a multiple of 4", Bytes(7, 0), std::nullopt},
      {"a NaN", floats({0.5f, kNan}), std::nullopt},
      {"an infinity", floats({std::numeric_limits<float>::infinity()}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // With no bytes in the case the fixture path is left absent, so the absent case exercises the
    // missing-file path.
    if (c.file) {
      write_file(dir / std::string(anim::kSpeechFixturePath), *c.file);
    }
    auto speech = anim::read_fixture_speech(dir.path());
    ASSERT_EQ(speech.has_value(), c.samples.has_value());
    if (speech) {
      EXPECT_EQ(speech->size(), *c.samples);
    }
  }
}

// An IRF1 file of `windows` windows: body value i x 0.001, face weights cycling over [0, 1].
Bytes irf1(std::uint32_t windows) {
  // Frames are always windows x 12. The file is a 32-byte header of eight words, then every
  // frame's 427 body floats, then every frame's 52 face weights; for 2 windows that is 32 + 24 x
  // 1916 = 46016 bytes.
  const std::uint32_t frames = windows * 12;
  Bytes out;
  for (const std::uint32_t w : {0x31465249u, 1u, windows, frames, 427u, 52u, 2u, 30u}) {
    common::append_le<std::uint32_t>(out, w);
  }
  for (std::size_t i = 0; i < frames * 427u; ++i) {
    // Body values run 0 to 0.999 and repeat, all finite.
    common::append_le<float>(out, static_cast<float>(i % 1000) * 0.001f);
  }
  for (std::size_t i = 0; i < frames * 52u; ++i) {
    // i % 11 / 10 yields weights 0.0 to 1.0, so both ends of the face range occur in a valid file.
    common::append_le<float>(out, static_cast<float>(i % 11) / 10.0f);
  }
  return out;
}

void put_word(Bytes& b, std::size_t offset, std::uint32_t value) {
  common::store_le<std::uint32_t>(b.data() + offset, value);
}

void put_float(Bytes& b, std::size_t offset, float value) {
  common::store_le<float>(b.data() + offset, value);
}

TEST(FixtureFiles, ReplayFramesRules) {
  const Bytes good = irf1(2);
  // Byte offset of the first face weight in irf1(2): the 32-byte header plus 24 frames of 427 body
  // floats.
  const std::size_t face_start = 32 + 24 * 1708;
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    const char* result;
  };
  // Word offsets in the header: 4 version, 8 windows, 12 frames, 16 body value count, 20 face
  // weight count, 24 source kind, 28 frame rate; each spoiled case changes one rule and keeps the
  // rest.
  const Case cases[] = {
      {"as made", [](Bytes&) {}, "bytes 46016"},
      {"a face weight of negative zero", [&](Bytes& b) { put_float(b, face_start, -0.0f); },
       "bytes 46016"},
      {"shorter than a header", [](Bytes& b) { b.resize(31); }, "invalid"},
      {"magic", [](Bytes& b) { b[3] = '2'; }, "invalid"},
      {"version 2", [](Bytes& b) { put_word(b, 4, 2); }, "invalid"},
      {"428 body values", [](Bytes& b) { put_word(b, 16, 428); }, "invalid"},
      {"51 face weights", [](Bytes& b) { put_word(b, 20, 51); }, "invalid"},
      {"source kind 1", [](Bytes& b) { put_word(b, 24, 1); }, "invalid"},
      {"frame rate 25", [](Bytes& b) { put_word(b, 28, 25); }, "invalid"},
      {"windows 0", [](Bytes& b) { put_word(b, 8, 0); }, "invalid"},
      {"frames 0", [](Bytes& b) { put_word(b, 12, 0); }, "invalid"},
      {"frames not windows x 12", [](Bytes& b) { put_word(b, 12, 23); }, "invalid"},
      {"4097 frames",
       [](Bytes& b) {
         // 341 x 12 is 4092, not 4097, so this file also breaks the frames = windows x 12 rule.
         put_word(b, 8, 341);
         put_word(b, 12, 4097);
       },
       "invalid"},
      {"windows x 12 wraps to frames",
       [](Bytes& b) {
         // 1073741826 x 12 = 12884901912 = 3 x 2^32 + 24, so a product taken in 32 bits would
         // match the 24 frames written; only a check done in wider arithmetic, or one that bounds
         // windows first, refuses it.
         put_word(b, 8, 1073741826);  // x 12 wraps to 24 in 32 bits
       },
       "invalid"},
      {"one byte too long", [](Bytes& b) { b.push_back(0); }, "invalid"},
      {"one byte too short", [](Bytes& b) { b.pop_back(); }, "invalid"},
      {"a body NaN", [](Bytes& b) { put_float(b, 32 + 400, kNan); }, "invalid"},
      {"a face weight of 1.0001", [&](Bytes& b) { put_float(b, face_start + 8, 1.0001f); },
       "invalid"},
      {"a face weight below 0", [&](Bytes& b) { put_float(b, face_start + 8, -0.001f); },
       "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Each case starts from a fresh copy of the good file, so the changes never pile up.
    Bytes file = good;
    c.change(file);
    write_file(dir / std::string(anim::kReplayFramesPath), file);
    // Each file is checked against its own digest, so only the rules can refuse it.
    const auto read = anim::read_replay_frames(dir.path(), common::sha256(file));
    EXPECT_EQ(outcome(read), c.result);
    // Accepted files come back byte for byte as written.
    if (std::string(c.result) != "invalid") {
      EXPECT_EQ(std::get<Bytes>(read), file);
    }
  }
}

TEST(FixtureFiles, ReplayFramesMustMatchTheDigest) {
  ScratchDir dir;
  const Bytes file = irf1(1);
  write_file(dir / std::string(anim::kReplayFramesPath), file);
  EXPECT_EQ(outcome(anim::read_replay_frames(dir.path(), common::sha256(file))), "bytes 23024");
  Bytes other = file;
  // Only the in-memory copy changes, so its digest no longer matches the file on disk.
  put_float(other, 36, 0.5f);
  EXPECT_EQ(outcome(anim::read_replay_frames(dir.path(), common::sha256(other))), "invalid");
  // Without an explicit digest the reader checks against its default digest, which this test file
  // does not match.
  EXPECT_EQ(outcome(anim::read_replay_frames(dir.path())), "invalid");  // not the build's file
  ScratchDir empty;
  // An empty folder gives missing rather than invalid, so an absent file is told apart from a bad
  // one.
  EXPECT_EQ(outcome(anim::read_replay_frames(empty.path(), common::sha256(file))), "missing");
}

// Body-only layout: a 12-byte header (windows, frames = windows x 12, a third word) and then body
// floats only; body_only(1, …) is 12 + 12 x 1708 = 20508 bytes.
Bytes body_only(std::uint32_t windows, std::uint32_t third_word) {
  Bytes out;
  for (const std::uint32_t w : {windows, windows * 12, third_word}) {
    common::append_le<std::uint32_t>(out, w);
  }
  for (std::size_t i = 0; i < windows * 12u * 427u; ++i) {
    common::append_le<float>(out, static_cast<float>(i % 7));
  }
  return out;
}

TEST(FixtureFiles, ReplayBodyRules) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"as made", [](Bytes&) {}, true},
      {"header only", [](Bytes& b) { b.resize(11); }, false},
      {"windows 0", [](Bytes& b) { put_word(b, 0, 0); }, false},
      {"frames not windows x 12", [](Bytes& b) { put_word(b, 4, 13); }, false},
      {"one byte too long", [](Bytes& b) { b.push_back(0); }, false},
      {"a NaN", [](Bytes& b) { put_float(b, 12 + 40, kNan); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // A third word of 77 shows the read ignores that word and writes its own value into it.
    Bytes file = body_only(1, 77);
    c.change(file);
    write_file(dir / std::string(anim::kReplayBodyPath), file);
    auto body = anim::read_replay_body(dir.path());
    ASSERT_EQ(body.has_value(), c.accepted);
    if (body) {
      Bytes expected = file;
      put_word(expected, 8, 2);  // answered as a recorded replay, whatever the file says
      EXPECT_EQ(*body, expected);
    }
  }
}

// ---- the replay command ----

common::Expected<anim::VerifiedAnimationPack, anim::PackFailure> pack_ok(std::string_view) {
  // A pack check that always passes, with a default-made pack.
  return anim::VerifiedAnimationPack{};
}

// A pack check that always refuses, so that the not-installed answer can be reached.
common::Expected<anim::VerifiedAnimationPack, anim::PackFailure> pack_refused(std::string_view) {
  return common::fail(anim::PackFailure::invalid);
}

TEST(ReplayRun, AnswersByWhatTheFilesHold) {
  const Bytes frames = irf1(1);
  const auto digest = common::sha256(frames);
  Bytes bad_frames = frames;
  // Frame rate 25 breaks one header rule of an otherwise good IRF1 file.
  put_word(bad_frames, 28, 25);
  struct Case {
    const char* name;
    std::optional<Bytes> frames;
    std::optional<Bytes> body;
    bool pack;
    std::string answer;
  };
  // An invalid IRF1 file gives replay_invalid even with a valid body file beside it, and the body
  // file is used only when no IRF1 file is present. A body file that fails its checks counts as
  // missing, and a refused pack is answered before either file matters.
  const Case cases[] = {
      {"the IRF1 file", frames, body_only(1, 0), true, "bytes 23024"},
      {"an invalid IRF1 file beside a valid body", bad_frames, body_only(1, 0), true,
       "rejected \"animation_replay_invalid\""},
      {"only the body file", std::nullopt, body_only(1, 0), true, "bytes 20508"},
      {"a refused body file", std::nullopt, Bytes(20), true,
       "rejected \"animation_replay_missing\""},
      {"neither file", std::nullopt, std::nullopt, true, "rejected \"animation_replay_missing\""},
      {"no pack", frames, std::nullopt, false, "rejected \"animation_not_installed\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.frames) {
      write_file(dir / std::string(anim::kReplayFramesPath), *c.frames);
    }
    if (c.body) {
      write_file(dir / std::string(anim::kReplayBodyPath), *c.body);
    }
    // Every case passes the digest of the good IRF1 file, so only the bad-frames case fails on
    // content.
    const auto reply = anim::replay_run_reply(dir.path(), c.pack ? pack_ok : pack_refused, digest);
    EXPECT_EQ(client_test::describe(reply), c.answer);
    // When the IRF1 file answers, the reply carries its bytes unchanged.
    if (c.frames && c.answer.starts_with("bytes")) {
      EXPECT_EQ(reply.bytes, *c.frames);
    }
  }
  // With no resource directory the run cannot look for any file.
  EXPECT_EQ(client_test::describe(anim::replay_run_reply(std::nullopt, pack_ok, digest)),
            "rejected \"resource_dir_unavailable\"");
}

TEST(ReplayRun, PackCheckComesBeforeAnyFixtureRead) {
  ScratchDir dir;
  // A FIFO in the replay's place would make any read of it fail differently.
  ASSERT_EQ(::mkdir((dir / "fixtures").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir / "fixtures/recorded-replay").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / std::string(anim::kReplayFramesPath)).c_str(), 0600), 0);
  // Set by the pack check, proving it ran before any fixture file was opened.
  bool checked = false;
  const auto reply = anim::replay_run_reply(
      dir.path(),
      [&](std::string_view) {
        checked = true;
        return pack_refused("");
      },
      common::Sha256Digest{});
  EXPECT_TRUE(checked);
  EXPECT_EQ(client_test::describe(reply), "rejected \"animation_not_installed\"");
}

// ---- the files this build laid out ----

TEST(BuiltFixtures, SpeechAndReplaysPassTheirChecks) {
  // The build's own resource directory, checked with the readers' default limits and digest.
  const std::string dir(build_paths::kClientResourceDir);
  auto speech = anim::read_fixture_speech(dir);
  ASSERT_TRUE(speech);
  EXPECT_LE(speech->size(), 300000u);

  const auto frames = anim::read_replay_frames(dir);
  ASSERT_TRUE(std::holds_alternative<Bytes>(frames)) << outcome(frames);
  const Bytes& irf = std::get<Bytes>(frames);
  // Window count of the built IRF1 file, the word at offset 8.
  const std::uint32_t windows = common::load_le<std::uint32_t>(irf.data() + 8);

  auto body = anim::read_replay_body(dir);
  ASSERT_TRUE(body);
  // The same run in both layouts: the body-only file carries the IRF1's body section.
  EXPECT_EQ(common::load_le<std::uint32_t>(body->data()), windows);
  // 12 header bytes plus windows x 12 frames of 427 floats (1708 bytes) each.
  ASSERT_EQ(body->size(), 12 + windows * 12u * 1708u);
  // The body-only file's floats equal the bytes that follow the IRF1's 32-byte header, which is
  // where its body section begins.
  EXPECT_TRUE(std::equal(body->begin() + 12, body->end(), irf.begin() + 32));
}

}  // namespace
