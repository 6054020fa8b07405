// The layer-manifest file: created with its folders, replaced, read back; every refusal leaves the
// disk as it was; the answer's record.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "animation_fixture/manifest_store.h"
#include "animation_test_support.h"
#include "common/little_endian.h"
#include "common/sha256.h"
#include "file_tree.h"
#include "skeletal_trace/layer_manifest.h"

namespace {

namespace anim = client::animation;
namespace fs = std::filesystem;
using animation_test::Bytes;
using animation_test::read_file;
using animation_test::ScratchDir;
using animation_test::write_file;
using client_test::snapshot;
using Failure = anim::ManifestStoreFailure;

// Builds a valid manifest from two capture packets that share one payload of 5748 little-endian
// floats (i % 10 times 0.1), so each payload is 5748 × 4 = 22992 bytes. Only the first digest byte
// is set. A missing manifest throws, so a test that relies on this fixture stops at once instead
// of going on without one.
anim::LayerManifest fixture_manifest() {
  std::vector<std::uint8_t> payload;
  for (std::size_t i = 0; i < 5748; ++i) {
    common::append_le<float>(payload, static_cast<float>(i % 10) * 0.1f);
  }
  common::Sha256Digest digest{};
  digest[0] = 1;
  const anim::CapturePacket packets[] = {{payload, 3}, {payload, 4}};
  auto m = anim::p0l_run_capture(1700000000000, {0, 0, 0, 1}, digest, packets, 12000, 3, 12000,
                                 anim::run_outcome::Complete{});
  if (!m) {
    throw std::runtime_error("no manifest");
  }
  return *m;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the permission
// bits together with setuid, setgid and sticky. A failed lstat is recorded as a test failure, and
// the zeroed stat then yields mode 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ManifestStore, CreatesTheFoldersAndWritesTheManifest) {
  ScratchDir home;
  // The data folder and every parent under the scratch home are absent, so the capture must create
  // the whole chain itself.
  const std::string data = home / "a/b/app.veltaro.desktop";  // none of it there yet
  const auto manifest = fixture_manifest();
  auto result = anim::capture_layer_manifest(data, manifest);
  ASSERT_TRUE(result) << static_cast<int>(result.error());

  const std::string target = data + "/p0l-manifest/manifest.json";
  const Bytes file = read_file(target);
  std::string expected;
  // The expected text comes from the serializer itself, so the file is compared byte for byte with
  // write_layer_manifest_json's output and not with a hand-written copy.
  ASSERT_TRUE(anim::write_layer_manifest_json(manifest, expected));
  EXPECT_EQ(std::string(file.begin(), file.end()), expected);
  // The record's size and hash must describe the bytes actually on disk, not the text that was
  // meant to be written.
  EXPECT_EQ(result->bytes, file.size());
  EXPECT_EQ(result->sha256, common::sha256_hex(file));
  EXPECT_EQ(result->layer_count, 4u);
  // The record is compared as a dumped string, so its key order is checked as well as its values;
  // bytes and sha256 are spliced in from the file just read.
  EXPECT_EQ(anim::manifest_capture_result_json(*result).dump(),
            R"({"format":"character-p0l-layer-manifest-candidate","schemaVersion":1,)"
            R"("layerCount":4,"termination":{"chain-truncated":{"atLayer":"trace-capture"}},)"
            R"("bytes":)" +
                std::to_string(file.size()) + R"(,"sha256":")" + common::sha256_hex(file) + "\"}");

  // The first folder the capture had to create gets 0700, like p0l-manifest itself, and the
  // manifest file gets 0600.
  EXPECT_EQ(mode_of(home / "a"), 0700u);
  EXPECT_EQ(mode_of(data + "/p0l-manifest"), 0700u);
  EXPECT_EQ(mode_of(target), 0600u);
  // Nothing but the manifest is left in its folder.
  EXPECT_EQ(snapshot(data + "/p0l-manifest").size(), 1u);
}

TEST(ManifestStore, ReplacesAnExistingManifest) {
  ScratchDir data;
  // A 300-byte file of 'x' already occupies the target; matching size, hash and a leading '{' show
  // that no part of the old content survives.
  write_file(data / "p0l-manifest/manifest.json", std::string(300, 'x'));
  auto result = anim::capture_layer_manifest(data.path(), fixture_manifest());
  ASSERT_TRUE(result);
  const Bytes file = read_file(data / "p0l-manifest/manifest.json");
  EXPECT_EQ(result->bytes, file.size());
  EXPECT_EQ(result->sha256, common::sha256_hex(file));
  EXPECT_EQ(file.front(), '{');
}

// Each case builds a layout, snapshots the whole scratch tree, runs the capture, and requires the
// given failure plus an identical tree afterward.
TEST(ManifestStore, RefusalsLeaveTheDiskUnchanged) {
  struct Case {
    const char* name;
    std::function<void(const ScratchDir&)> lay_out;
    Failure failure;
  };
  const Case cases[] = {
      {"p0l-manifest links to a folder",
       [](const ScratchDir& d) {
         fs::create_directories(d / "elsewhere");
         // The link points at a real, existing folder and is still refused.
         fs::create_directory_symlink(d / "elsewhere", d / "data/p0l-manifest");
       },
       Failure::unavailable},
      {"p0l-manifest is a dangling link",
       [](const ScratchDir& d) {
         fs::create_directory_symlink(d / "nowhere", d / "data/p0l-manifest");
       },
       Failure::unavailable},
      {"p0l-manifest is a file",
       [](const ScratchDir& d) { write_file(d / "data/p0l-manifest", std::string("x")); },
       Failure::unavailable},
      {"manifest.json is a folder",
       [](const ScratchDir& d) { fs::create_directories(d / "data/p0l-manifest/manifest.json/x"); },
       Failure::unavailable},
      {"manifest.json is a link",
       [](const ScratchDir& d) {
         // manifest.json links to a file outside the data folder; the refusal leaves that outside
         // file as it was.
         write_file(d / "elsewhere.json", std::string("{}"));
         fs::create_directories(d / "data/p0l-manifest");
         fs::create_symlink(d / "elsewhere.json", d / "data/p0l-manifest/manifest.json");
       },
       Failure::unavailable},
      {"the temporary name is taken",
       [](const ScratchDir& d) {
         // Because the capture draws 12345 for the temporary name, manifest.json.tmp-12345 is
         // already taken; the result is write_failed, and both the old manifest and the other file
         // must stay unchanged.
         write_file(d / "data/p0l-manifest/manifest.json", std::string("old"));
         write_file(d / "data/p0l-manifest/manifest.json.tmp-12345", std::string("someone's"));
       },
       Failure::write_failed},
  };
  // A fresh scratch folder for each case keeps one layout from leaking into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    fs::create_directories(d / "data");
    c.lay_out(d);
    // The snapshot is taken after the layout, so only changes made by the capture can make the
    // comparison fail.
    const auto before = snapshot(d.path());
    auto result =
        anim::capture_layer_manifest(d / "data", fixture_manifest(), [] { return 12345u; });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.failure);
    EXPECT_EQ(snapshot(d.path()), before);
  }
}

TEST(ManifestStore, RejectedManifestsAndUnusableFoldersTouchNothing) {
  ScratchDir d;
  auto invalid = fixture_manifest();
  // A zero creation time makes the manifest rejected, and the check runs before any folder is
  // made: the data folder must still not exist.
  invalid.created_at_unix_ms = 0;
  auto result = anim::capture_layer_manifest(d / "data", invalid);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Failure::rejected);
  EXPECT_FALSE(fs::exists(d / "data"));

  // A relative data path is refused as unavailable.
  result = anim::capture_layer_manifest("relative/data", fixture_manifest());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), Failure::unavailable);

  // Each failure maps to a fixed text code; these are the strings the worker tests expect in
  // rejected replies.
  EXPECT_EQ(anim::manifest_store_failure_code(Failure::unavailable).text(),
            "animation_manifest_unavailable");
  EXPECT_EQ(anim::manifest_store_failure_code(Failure::rejected).text(),
            "animation_manifest_rejected");
  EXPECT_EQ(anim::manifest_store_failure_code(Failure::write_failed).text(),
            "animation_manifest_write_failed");
  EXPECT_EQ(anim::manifest_store_failure_code(Failure::verify_failed).text(),
            "animation_manifest_verify_failed");
}

}  // namespace
