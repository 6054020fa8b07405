// The two commands through the invoke harness, as the main window, with the pack this build laid
// out and the digest it compiled in. The including target is given kReferenceVrmRecord.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "animation_test_support.h"
#include "build_paths.h"
#include "common/sha256.h"
#include "invoke_harness_dir.h"

namespace {

using Json = nlohmann::ordered_json;

class AvatarHarness : public client_test::InvokeHarnessDir {
 public:
  AvatarHarness() : InvokeHarnessDir({"avatar-pack"}) {}

  Json catalog_file() const {
    const auto bytes = animation_test::read_file(*this / "avatar-pack/avatar-catalog.json");
    return Json::parse(bytes.begin(), bytes.end());
  }

  // The answer line of one call with these arguments.
  std::string call(const std::string& command, const Json& arguments) const {
    const auto r = invoke(command, {"--json", arguments.dump()});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  }
};

Json read_request(const Json& entry, std::string sha256) {
  return Json{{"request",
               {{"assetId", entry["assetId"]},
                {"assetRevision", entry["assetRevision"]},
                {"sha256", std::move(sha256)}}}};
}

TEST(AvatarThroughTheHarness, CatalogInDeclaredKeyOrder) {
  AvatarHarness dir;
  const Json file = dir.catalog_file();
  EXPECT_EQ(dir.call("avatar_catalog", Json{{"request", Json::object()}}),
            "resolved: " + file.dump());
  EXPECT_EQ(dir.call("avatar_catalog", Json{{"request", {{"x", 1}}}}),
            "refused: invalid args `request` for command `avatar_catalog`: unknown key `x`");
}

// The build's three characters, the reference character Ivra first and the default.
TEST(AvatarThroughTheHarness, ReadsTheReferenceCharacterAsTheDefault) {
  AvatarHarness dir;
  const Json file = dir.catalog_file();
  ASSERT_EQ(file["avatars"].size(), 3u);
  EXPECT_EQ(file["defaultAssetId"], "ivra");
  const Json& entry = file["avatars"][0];
  ASSERT_EQ(entry["assetId"], "ivra");
  EXPECT_EQ(entry["vrm"]["metaVersion"], "1");
  // The digest the page pins is the one the pack lists.
  const auto record_bytes = animation_test::read_file(build_paths::kReferenceVrmRecord);
  const Json record = Json::parse(record_bytes.begin(), record_bytes.end());
  EXPECT_EQ(record["sha256"], entry["vrm"]["sha256"]);
  EXPECT_EQ(record["byteLength"], entry["vrm"]["byteLength"]);

  const std::string sha256 = entry["vrm"]["sha256"];
  const std::uint64_t size = entry["vrm"]["byteLength"];

  EXPECT_EQ(dir.call("avatar_read", read_request(entry, sha256)),
            "resolved bytes: " + std::to_string(size));
  EXPECT_EQ(common::sha256_hex(dir.answer()), sha256);

  std::string changed = sha256;
  changed.back() = changed.back() == '0' ? '1' : '0';
  EXPECT_EQ(dir.call("avatar_read", read_request(entry, changed)),
            R"(rejected: "avatar_invalid_request")");
}

TEST(AvatarThroughTheHarness, AnEditedCatalogNoLongerMatchesTheBuild) {
  AvatarHarness dir;
  animation_test::write_file(dir / "avatar-pack/avatar-catalog.json", dir.catalog_file().dump());
  EXPECT_EQ(dir.call("avatar_catalog", Json{{"request", Json::object()}}),
            R"(rejected: "avatar_catalog_invalid")");
}

}  // namespace
