// The application context: identity, main window, updater key and each window's grants.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/base64.h"
#include "context/app_context.h"
#include "context/app_identity.h"
#include "context/permissions.h"
#include "native_api/command_table.h"

namespace {

using namespace client::context;

TEST(AppContext, IdentityAndPreviewIdentifierDiffer) {
  // 19 characters plus ".preview" (8) gives 27, which is what the concatenation check below
  // asserts.
  EXPECT_EQ(kApplicationIdentifier.size(), 19u);
  EXPECT_EQ(kPreviewIdentifier.size(), 27u);
  EXPECT_EQ(std::string(kApplicationIdentifier) + ".preview", kPreviewIdentifier);
  EXPECT_NE(kApplicationIdentifier, kPreviewIdentifier);
}

TEST(AppContext, HoldsTheConfiguredValues) {
  const AppContext ctx = build_app_context(EmbeddedAssets{});
  EXPECT_EQ(ctx.config.product_name, "Veltaro");
  EXPECT_EQ(ctx.config.version, "1.0.5");
  EXPECT_EQ(ctx.config.identifier, kApplicationIdentifier);
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& main = ctx.config.windows[0];
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Veltaro");
  EXPECT_EQ(main.size.width, 1024);
  EXPECT_EQ(main.size.height, 768);
  ASSERT_TRUE(main.min_size.has_value());
  EXPECT_EQ(main.min_size->width, 360);
  EXPECT_EQ(main.min_size->height, 480);
  EXPECT_EQ(ctx.config.security.capabilities,
            (std::vector<std::string>{"main-local", "developer-local"}));
  EXPECT_EQ(ctx.config.bundle_icons,
            (std::vector<std::string>{"icons/icon.ico", "icons/icon.png", "icons/icon.icns"}));
  EXPECT_EQ(ctx.package.name, "Veltaro");
  EXPECT_EQ(ctx.package.version.major, 1u);
  EXPECT_EQ(ctx.package.version.minor, 0u);
  EXPECT_EQ(ctx.package.version.patch, 5u);
  EXPECT_EQ(ctx.package.authors, "");
  EXPECT_EQ(ctx.package.description, "Veltaro local client migration preview");
  // 4096 bytes of RGBA is 1024 four-byte pixels.
  EXPECT_EQ(ctx.default_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.config.updater.pubkey, kUpdaterPublicKey);
}

// The key text is a minisign public-key file: a comment naming the key id, then the key line
// whose own key id must be the same.
TEST(AppContext, UpdaterKeyIsAWellFormedMinisignPublicKey) {
  // 152 base64 characters with no padding decode to 152 / 4 * 3 = 114 bytes. That is two lines of
  // 56 characters, each followed by '\n' (57 + 57).
  ASSERT_EQ(kUpdaterPublicKey.size(), 152u);
  auto file = common::base64_decode(kUpdaterPublicKey);
  ASSERT_TRUE(file.has_value());
  ASSERT_EQ(file->size(), 114u);
  const std::string text(file->begin(), file->end());
  ASSERT_EQ(text[56], '\n');
  ASSERT_EQ(text[113], '\n');
  // The comment is bytes 0–55 and the key line is bytes 57–112, which skips the newline at 56.
  const std::string comment = text.substr(0, 56);
  const std::string key_line = text.substr(57, 56);
  ASSERT_TRUE(comment.starts_with("untrusted comment: "));
  auto key = common::base64_decode(key_line);
  ASSERT_TRUE(key.has_value());
  // 56 base64 characters decode to 42 bytes. The first two bytes are the algorithm tag, checked as
  // 'E' and 'd', and bytes 2–9 hold the key id used below.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
  // The comment shows the key id as the little-endian 64-bit number in upper-case hex.
  std::string id_hex;
  // Walking from byte 9 down to byte 2 prints the most significant byte first. Stored bytes 01 02
  // … 08 therefore read "0807060504030201".
  for (int i = 9; i >= 2; --i) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id_hex.push_back(kHex[(*key)[i] >> 4]);
    id_hex.push_back(kHex[(*key)[i] & 0xF]);
  }
  // The key id must fill the last 16 characters of the 56-character comment line.
  EXPECT_EQ(comment.substr(56 - 16), id_hex);
}

TEST(Permissions, ManifestHoldsAnAllowAndADenyPerCommand) {
  const PermissionManifest m = app_permission_manifest();
  // 166 is one allow and one deny for each of 83 names: the 82 table commands plus
  // platform_probe_report.
  EXPECT_EQ(m.permissions.size(), 166u);
  EXPECT_TRUE(m.default_set.empty());
  struct Case {
    std::string_view permission;
    std::string_view allows;
    std::string_view denies;
  };
  // Each permission allows or denies exactly one name. platform_probe_report gets both, although
  // no table entry carries that name.
  const Case cases[] = {
      {"allow-recorded-history-read", "recorded_history_read", ""},
      {"allow-tessary-usb-local-audio-begin", "tessary_usb_local_audio_begin", ""},
      {"deny-avatar-frame-next", "", "avatar_frame_next"},
      {"allow-platform-probe-report", "platform_probe_report", ""},
      {"deny-platform-probe-report", "", "platform_probe_report"},
  };
  for (const Case& c : cases) {
    const Permission* p = m.find(c.permission);
    ASSERT_NE(p, nullptr) << c.permission;
    EXPECT_EQ(p->allow, c.allows.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{std::string(c.allows)});
    EXPECT_EQ(p->deny, c.denies.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{std::string(c.denies)});
  }
}

TEST(Permissions, ResolvedTableHasTheGrantsOfBothWindows) {
  const ResolvedGrants& r = build_app_context(EmbeddedAssets{}).permissions.resolved;
  EXPECT_TRUE(r.denied.empty());
  // The 85 keys are the 82 commands main may call plus the three event commands both windows use.
  // The four grants beyond the key count fit runtime_capabilities and those three event commands
  // each carrying one grant per window.
  EXPECT_EQ(r.allowed.size(), 85u);
  std::size_t grants = 0;
  for (const auto& [key, list] : r.allowed) {
    EXPECT_EQ(key.second, ExecutionContext::local);
    grants += list.size();
  }
  EXPECT_EQ(grants, 89u);

  auto windows_of = [&](std::string_view command) {
    std::vector<std::string> out;
    auto it = r.allowed.find(ResolvedGrants::Key{std::string(command), ExecutionContext::local});
    if (it != r.allowed.end()) {
      for (const Grant& g : it->second) {
        out.insert(out.end(), g.windows.begin(), g.windows.end());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(windows_of("runtime_capabilities"), (V{"developer", "main"}));
  EXPECT_EQ(windows_of("api_request"), (V{"main"}));
  // platform_probe_report and kEventEmit have no key at all, so no window is granted either.
  EXPECT_EQ(windows_of("platform_probe_report"), V{});
  EXPECT_EQ(windows_of(kEventListen), (V{"developer", "main"}));
  EXPECT_EQ(windows_of(kEventUnlisten), (V{"developer", "main"}));
  EXPECT_EQ(windows_of(kEventEmitTo), (V{"developer", "main"}));
  EXPECT_EQ(windows_of(kEventEmit), V{});
}

// main may call everything except platform_probe_report, and developer may call only
// runtime_capabilities. An unknown label, a label in the wrong case, and the remote execution
// context are all refused.
TEST(Permissions, EachWindowMayCallExactlyItsGrants) {
  const ResolvedGrants& r = build_app_context(EmbeddedAssets{}).permissions.resolved;
  for (std::string_view command : kManifestCommands) {
    SCOPED_TRACE(std::string(command));
    EXPECT_EQ(r.allows(command, "main"), command != "platform_probe_report");
    EXPECT_EQ(r.allows(command, "developer"), command == "runtime_capabilities");
    EXPECT_FALSE(r.allows(command, "character-output"));
    EXPECT_FALSE(r.allows(command, "Main"));
    EXPECT_FALSE(r.allows(command, "main", ExecutionContext::remote));
  }
  for (std::string_view label : {"main", "developer"}) {
    EXPECT_TRUE(r.allows(kEventListen, label));
    EXPECT_TRUE(r.allows(kEventEmitTo, label));
    EXPECT_FALSE(r.allows(kEventEmit, label));
  }
}

// A capability naming a permission the manifests lack makes the whole resolution fail, and the
// error text names the missing permission.
TEST(Permissions, UnknownPermissionReferenceIsRefused) {
  auto caps = window_capabilities();
  caps[1].permissions.push_back("allow-no-such-command");
  auto r = resolve_grants(app_permission_manifest(), event_permission_manifest(), caps);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("allow-no-such-command"), std::string::npos);
}

}  // namespace
