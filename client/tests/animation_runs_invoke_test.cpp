// The three commands through the invoke harness with the real pack: the harness lies in a
// resource directory of its own holding a copy of the pack the build laid out and of its fixture
// files, and writes into a private XDG data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "animation_test_support.h"
#include "common/little_endian.h"
#include "common/sha256.h"
#include "invoke_harness_dir.h"
#include "skeletal_trace/layer_manifest.h"

namespace {

namespace anim = client::animation;
namespace fs = std::filesystem;
using animation_test::Bytes;
using animation_test::read_file;

// The pack and the run fixtures beside the harness.
class HarnessDir : public client_test::InvokeHarnessDir {
 public:
  // The three folders are copied next to the harness, so each test can remove or replace them
  // without touching the build's copies.
  HarnessDir()
      : InvokeHarnessDir({"animation-pack", "fixtures/weather-zh-CN", "fixtures/recorded-replay"}) {
  }
};

// ---- reading a manifest line back, to run the validator over it ----

anim::LayerName layer_named(const std::string& token) {
  // Tries the enum values 0 through 4 and returns the first whose token matches. A token that none
  // of them give throws instead of falling back to some layer.
  for (int i = 0; i <= 4; ++i) {
    const auto name = static_cast<anim::LayerName>(i);
    if (anim::layer_name_token(name) == token) {
      return name;
    }
  }
  throw std::runtime_error("unknown layer " + token);
}

anim::ManifestEpoch epoch_of(const nlohmann::json& j) {
  // The JSON fields are read in the order auth, connection, runtime, generation. at() throws if
  // any of them is missing.
  return {j.at("auth"), j.at("connection"), j.at("runtime"), j.at("generation")};
}

// A JSON null becomes an empty optional. Otherwise exactly d.size() array entries are read, and
// at(i) throws if the array is shorter.
std::optional<common::Sha256Digest> digest_of(const nlohmann::json& j) {
  if (j.is_null()) {
    return std::nullopt;
  }
  common::Sha256Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    d[i] = j.at(i);
  }
  return d;
}

std::optional<anim::SequenceRange> range_of(const nlohmann::json& j) {
  if (j.is_null()) {
    return std::nullopt;
  }
  return anim::SequenceRange{j.at("first"), j.at("last"), j.at("count")};
}

std::optional<anim::ValueStats> stats_of(const nlohmann::json& j) {
  if (j.is_null()) {
    return std::nullopt;
  }
  return anim::ValueStats{j.at("values"), j.at("nonzero"), j.at("min"),
                          j.at("max"),    j.at("nan"),     j.at("inf")};
}

// The manifest the line describes, for the shapes a fixture run produces (no negative cases).
anim::LayerManifest manifest_of(const nlohmann::json& j) {
  anim::LayerManifest m;
  m.format = j.at("format");
  m.schema_version = j.at("schemaVersion");
  m.created_at_unix_ms = j.at("createdAtUnixMs");
  m.epoch = epoch_of(j.at("epoch"));
  for (const auto& l : j.at("layers")) {
    anim::ManifestLayer layer;
    layer.layer = layer_named(l.at("layer"));
    layer.epoch = epoch_of(l.at("epoch"));
    layer.input_sha256 = digest_of(l.at("inputSha256"));
    layer.output_sha256 = digest_of(l.at("outputSha256"));
    layer.sample_offset = range_of(l.at("sampleOffset"));
    layer.seq = range_of(l.at("seq"));
    layer.frames = l.at("frames");
    // bytes stays unset on null, so a round trip through the writer emits null again and not 0.
    if (!l.at("bytes").is_null()) {
      layer.bytes = l.at("bytes").get<std::uint64_t>();
    }
    layer.body = stats_of(l.at("body"));
    layer.face = stats_of(l.at("face"));
    m.layers.push_back(layer);
  }
  // Only chain-truncated is decoded. Any other termination makes at() throw, which is enough for
  // the fixture runs checked here.
  const auto& truncated = j.at("termination").at("chain-truncated");
  m.termination = anim::termination::ChainTruncated{layer_named(truncated.at("atLayer"))};
  // Negatives are refused rather than skipped, so a run that reports one fails loudly instead of
  // round-tripping into a different line.
  if (!j.at("negatives").empty()) {
    throw std::runtime_error("a fixture run has no negative cases");
  }
  return m;
}

std::string manifest_line(const std::string& err) {
  const std::string prefix = "p0l-manifest ";
  // The manifest line is found anywhere in stderr. A missing prefix yields an empty string, which
  // the callers assert against.
  const std::size_t at = err.find(prefix);
  if (at == std::string::npos) {
    return "";
  }
  // If no newline follows, find returns npos. The length then wraps to a huge value and substr
  // clamps it, so the line runs to the end of the text.
  return err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size());
}

TEST(RunsThroughTheHarness, FixtureRunOnTheSpeechFileThenOnTheTone) {
  HarnessDir dir;
  const Bytes speech = read_file(dir / "fixtures/weather-zh-CN/speech-15k.f32le");
  // Kind 1 runs first on the speech file. The file is then deleted so that kind 0 falls back to
  // the tone, and the order of the list matters.
  for (const std::uint32_t kind : {1u, 0u}) {
    SCOPED_TRACE(kind);
    if (kind == 0) {
      fs::remove(dir / "fixtures/weather-zh-CN/speech-15k.f32le");
    }
    const auto r = dir.invoke("animation_fixture_run");
    ASSERT_FALSE(r.timed_out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A refusal also exits 0, with no answer file: say what came instead of the bytes.
    ASSERT_TRUE(r.out.starts_with("resolved bytes: ")) << r.out << r.err;
    const Bytes result = dir.answer();
    // The header fields are read at offsets 0 and 8, so anything shorter than 12 bytes cannot be
    // inspected.
    ASSERT_GE(result.size(), 12u);
    const std::uint32_t windows = common::load_le<std::uint32_t>(result.data());
    EXPECT_GT(windows, 0u);
    // The output size is a 12-byte header plus 20496 bytes per window. For example, 3 windows give
    // 12 + 61488 = 61500.
    EXPECT_EQ(r.out, "resolved bytes: " + std::to_string(12 + windows * 20496u) + "\n");
    // The field at offset 8 records which input was used: 1 for the speech file, 0 for the tone.
    EXPECT_EQ(common::load_le<std::uint32_t>(result.data() + 8), kind);

    const std::string line = manifest_line(r.err);
    ASSERT_FALSE(line.empty()) << r.err;
    const anim::LayerManifest manifest = manifest_of(nlohmann::json::parse(line));
    EXPECT_TRUE(anim::validate_layer_manifest(manifest));
    std::string again;
    ASSERT_TRUE(anim::write_layer_manifest_json(manifest, again));
    // This round trip shows that the parser here and the writer agree field for field, including
    // nulls and float text.
    EXPECT_EQ(again, line);  // the line is exactly what the writer makes of what it says
    ASSERT_EQ(manifest.layers.size(), 4u);
    // The first layer counts input bytes: the speech file's size, or 41125 × 4 = 164500 bytes for
    // the tone.
    EXPECT_EQ(manifest.layers[0].bytes, kind == 1 ? speech.size() : 41125u * 4);
    // Each window the answer reports is one frame of the worker-ingest layer.
    EXPECT_EQ(manifest.layers[1].frames, windows);
  }
}

TEST(RunsThroughTheHarness, ReplayRunAnswersTheIrf1File) {
  HarnessDir dir;
  const Bytes irf1 = read_file(dir / "fixtures/recorded-replay/body-face-v1.bin");
  const auto r = dir.invoke("animation_replay_run");
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "resolved bytes: " + std::to_string(irf1.size()) + "\n");
  // With the IRF1 file present, the answer is that file byte for byte.
  EXPECT_EQ(dir.answer(), irf1);

  // Without the IRF1 file the body-only replay answers, as a recorded replay.
  fs::remove(dir / "fixtures/recorded-replay/body-face-v1.bin");
  const auto body = dir.invoke("animation_replay_run");
  ASSERT_EQ(body.exit_code, 0) << body.err;
  const Bytes answer = dir.answer();
  EXPECT_EQ(body.out, "resolved bytes: " + std::to_string(answer.size()) + "\n");
  // The kind field at offset 8 reads 2 here, unlike the 1 or 0 that the fixture runs write.
  EXPECT_EQ(common::load_le<std::uint32_t>(answer.data() + 8), 2u);
}

TEST(RunsThroughTheHarness, ManifestCaptureWritesTheFileItDescribes) {
  HarnessDir dir;
  const auto r = dir.invoke("animation_manifest_capture");
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with("resolved: ")) << r.out;
  // "resolved: " is 10 characters, so the JSON answer starts at offset 10.
  const auto answer = nlohmann::json::parse(r.out.substr(10));
  const Bytes file = read_file(dir.data_home() + "/app.veltaro.desktop/p0l-manifest/manifest.json");
  EXPECT_EQ(answer["format"], "character-p0l-layer-manifest-candidate");
  EXPECT_EQ(answer["schemaVersion"], 1);
  EXPECT_EQ(answer["layerCount"], 4);
  EXPECT_EQ(answer["termination"].dump(), R"({"chain-truncated":{"atLayer":"trace-capture"}})");
  // The reported size and hash must describe the file actually on disk, not a copy held in memory.
  EXPECT_EQ(answer["bytes"], file.size());
  EXPECT_EQ(answer["sha256"], common::sha256_hex(file));
  EXPECT_TRUE(
      anim::validate_layer_manifest(manifest_of(nlohmann::json::parse(file.begin(), file.end()))));
}

TEST(RunsThroughTheHarness, ManifestFolderThatIsALinkIsRefused) {
  HarnessDir dir;
  const std::string app = dir.data_home() + "/app.veltaro.desktop";
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(app);
  // The manifest folder is made a symlink to a directory outside the app folder before the command
  // runs.
  fs::create_directory_symlink(dir / "elsewhere", app + "/p0l-manifest");
  const auto r = dir.invoke("animation_manifest_capture");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "rejected: \"animation_manifest_unavailable\"\n");
  // Besides the rejection, nothing may have been written through the link.
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(RunsThroughTheHarness, WithoutThePackNothingRuns) {
  HarnessDir dir;
  fs::remove_all(dir / "animation-pack");
  for (const char* command :
       {"animation_fixture_run", "animation_replay_run", "animation_manifest_capture"}) {
    SCOPED_TRACE(command);
    const auto r = dir.invoke(command);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "rejected: \"animation_not_installed\"\n");
  }
  // A missing pack is refused before any of the three commands creates the app's data folder.
  EXPECT_FALSE(fs::exists(dir.data_home() + "/app.veltaro.desktop"));
}

}  // namespace
