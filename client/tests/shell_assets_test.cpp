// The interface as the build packs it: the page shell, its scripts, and the policy they run under.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lib/desktop.h"
#include "lib/web_assets.h"
#include "platform/shell/asset_table.h"

namespace {

using platform::shell::EmbeddedAssets;

TEST(EmbeddedInterface, ThePageShellLoadsOnlyPackedAssetsUnderAPolicyNamingEveryScript) {
  const EmbeddedAssets assets(client::embedded_web_assets());
  auto page = platform::shell::serve_asset(assets, "/", client::content_security_policy());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  const std::string html(page->bytes.begin(), page->bytes.end());
  EXPECT_NE(html.find(R"(<html lang="zh-CN">)"), std::string::npos);
  EXPECT_NE(html.find(R"(<div id="root"></div>)"), std::string::npos);

  // Every asset the page names is packed.
  const std::regex reference(R"re((?:src|href)="(/[^"]*)")re");
  int references = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), reference), end; it != end; ++it) {
    ++references;
    EXPECT_NE(assets.find((*it)[1].str()), nullptr) << (*it)[1].str();
  }
  EXPECT_GE(references, 2);  // the main module and the stylesheet

  // No inline script, so the page's hashes are the scripts' own, one per ".js" asset.
  int scripts = 0;
  assets.for_each([&](std::string_view key, const std::vector<std::uint8_t>&) {
    scripts += key.ends_with(".js") ? 1 : 0;
  });
  const std::vector<std::string> hashes = assets.hashes_for_page("/index.html");
  EXPECT_EQ(static_cast<int>(hashes.size()), scripts);
  std::string script_src = "script-src 'self'";
  for (const std::string& hash : hashes) {
    EXPECT_EQ(hash.size(), 53u) << hash;
    script_src += " " + hash;
  }
  EXPECT_NE(page->content_policy.find(script_src + ";"), std::string::npos) << page->content_policy;
  EXPECT_NE(page->content_policy.find("connect-src blob: ipc: veltaro://app;"), std::string::npos);
  EXPECT_NE(page->content_policy.find("style-src 'self';"), std::string::npos);

  // The developer window's page is the same page.
  EXPECT_EQ(platform::shell::serve_asset(assets, "/index.html", "")->bytes, page->bytes);
}

}  // namespace
