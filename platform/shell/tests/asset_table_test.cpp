// The embedded asset table as the generator packs a folder, and the rules that serve it to pages.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "build_paths.h"
#include "common/base64.h"
#include "common/sha256.h"
#include "platform/shell/asset_table.h"

namespace platform::shell::testing {
// Tests the asset table packed from the fixture folder. Every key must unpack to its file's bytes,
// request paths resolve to a key or fall back to /index.html, and content types follow the
// extension. Each served asset carries a policy whose script sources gain 'self' plus hashes of
// the page's inline scripts and of every packed script. fixture_file reads the real file for
// comparison, and hash_of builds the quoted sha256 source that the policy expects.
const AssetTable& fixture_assets();  // packed from asset_fixture/ by web_assets_gen
}

namespace {

using namespace platform::shell;

// The file is read in binary mode; a missing file yields an empty string, which then fails the
// comparison.
std::string fixture_file(const std::string& key) {
  std::ifstream in(std::string(build_paths::kAssetFixtureDir) + key, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hash_of(std::string_view text) {
  const auto digest =
      common::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  // A 32-byte digest is 44 base64 characters, so with the 8-character prefix and the closing quote
  // every hash is 53 characters long.
  return "'sha256-" + common::base64_encode(digest) + "'";
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class AssetTableTest : public ::testing::Test {
 protected:
  EmbeddedAssets assets{platform::shell::testing::fixture_assets()};
};

TEST_F(AssetTableTest, EveryFileUnpacksToItsBytes) {
  std::vector<std::string> keys;
  assets.for_each([&](std::string_view key, const std::vector<std::uint8_t>& bytes) {
    keys.emplace_back(key);
    EXPECT_EQ(text_of(bytes), fixture_file(std::string(key))) << key;
  });
  // Keys are visited in bytewise order, where the upper-case 'M' of "Main-a.js" sorts before
  // "app.css".
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/Main-a.js", "/assets/app.css", "/assets/b.js",
                                            "/docs/index.html", "/guide.html", "/index.html"}));
  // A folder prefix is not a key.
  EXPECT_FALSE(assets.get("/assets").has_value());
  EXPECT_FALSE(assets.get("assets/b.js").has_value());  // keys start with "/"
}

TEST_F(AssetTableTest, RequestPathsFindTheirAssetOrFallBackToTheMainPage) {
  // Repeated slashes and '.' segments collapse, a trailing slash is dropped and escapes decode; an
  // extensionless path finds its .html file or its folder's index.html. A '..' segment, a bad
  // escape, an escape that is not valid UTF-8, an unknown path and a case difference all fall back
  // to the main page.
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/b.js", "/assets/b.js"},
      {"/assets/b.js/", "/assets/b.js"},
      {"//assets//b.js", "/assets/b.js"},
      {"/./assets/./b.js", "/assets/b.js"},
      {"/assets/%62.js", "/assets/b.js"},
      {"/assets/%6", "/index.html"},
      {"/guide", "/guide.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/assets/../assets/b.js", "/index.html"},  // no walking up: the key names no asset
      {"/assets/%FF.js", "/index.html"},
      {"/missing/page", "/index.html"},
      {"/ASSETS/b.js", "/index.html"},  // keys match exactly
  };
  // Every case must serve something, and its bytes must be the resolved key's file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve_asset(assets, c.path, "default-src 'self'");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(text_of(served->bytes), fixture_file(c.key));
  }
  // The lone byte 0xFF is not UTF-8, so it decodes to U+FFFD, written as EF BF BD.
  EXPECT_EQ(asset_key("/a%FFb"),
            "/a\xEF\xBF\xBD"
            "b");
}

TEST_F(AssetTableTest, ContentTypesFollowTheExtension) {
  EXPECT_EQ(serve_asset(assets, "/assets/Main-a.js", "")->content_type, "text/javascript");
  EXPECT_EQ(serve_asset(assets, "/assets/app.css", "")->content_type, "text/css");
  EXPECT_EQ(serve_asset(assets, "/guide", "")->content_type, "text/html");
  // An unknown extension gets the generic binary type.
  EXPECT_EQ(content_type_of("/x.png"), "application/octet-stream");
}

TEST_F(AssetTableTest, ScriptHashesCoverEveryScriptOrderedByNameWithoutCase) {
  // "b.js" before "Main-a.js": bytewise the upper-case "M" would come first.
  const std::vector<std::string> scripts = {hash_of(fixture_file("/assets/b.js")),
                                            hash_of(fixture_file("/assets/Main-a.js"))};
  // guide.html has no inline scripts, so its list is just the packed scripts.
  EXPECT_EQ(assets.hashes_for_page("/guide.html"), scripts);
  EXPECT_EQ(scripts[0].size(), 53u);

  // The page's own inline scripts first, in document order; scripts with a src are not hashed.
  std::vector<std::string> index = {hash_of("window.inlineA = 1;"), hash_of(R"({"imports": {}})"),
                                    hash_of("window.inlineB = 2;")};
  index.insert(index.end(), scripts.begin(), scripts.end());
  EXPECT_EQ(assets.hashes_for_page("/index.html"), index);
}

TEST_F(AssetTableTest, EveryAssetCarriesThePolicyWithTheHashes) {
  // Only script-src changes; default-src and style-src keep their text.
  const std::string policy = "default-src 'self'; script-src 'self'; style-src 'self'";
  const std::string with_scripts = "default-src 'self'; script-src 'self' " +
                                   hash_of(fixture_file("/assets/b.js")) + " " +
                                   hash_of(fixture_file("/assets/Main-a.js")) + "; style-src 'self'";
  // A page, a script (a worker runs under its own script's policy), a stylesheet.
  for (const char* path : {"/docs/", "/assets/b.js", "/assets/app.css"}) {
    // A worker script and a stylesheet get the same policy as a page.
    auto served = serve_asset(assets, path, policy);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(served->content_policy, with_scripts) << path;
  }
}

// script-src gains 'self' when it lacks it, then the hashes. Extra spaces and empty directives are
// dropped, and other directives, including script-src-elem, keep their text. A policy without
// script-src, or an empty hash list, leaves the policy unchanged.
TEST(PagePolicy, ScriptSourcesGainSelfAndTheHashesOthersStayAsWritten) {
  const std::vector<std::string> hashes = {"'sha256-A'", "'sha256-B'"};
  const struct {
    const char* policy;
    const char* composed;
  } cases[] = {
      {"default-src 'self'; script-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'"},
      {"script-src https://x.test;  img-src data:  ;",
       "script-src https://x.test 'self' 'sha256-A' 'sha256-B'; img-src data:"},
      {"script-src-elem 'none'; script-src",
       "script-src-elem 'none'; script-src 'self' 'sha256-A' 'sha256-B'"},
      {"style-src 'self'", "style-src 'self'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compose_page_policy(c.policy, hashes), c.composed) << c.policy;
  }
  EXPECT_EQ(compose_page_policy("script-src 'self'; object-src 'none'", {}),
            "script-src 'self'; object-src 'none'");
}

TEST(EmptyTable, WithoutAMainPageNothingIsServed) {
  // An empty table has no main page to fall back to, so the error names the requested path.
  const AssetTable empty{};
  EmbeddedAssets none(empty);
  auto served = serve_asset(none, "/somewhere", "");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error(), "asset not found: /somewhere");
}

}  // namespace
