// Assembly of the application context.
#include "context/app_context.h"

#include <stdexcept>
#include <utility>

#include "context/app_identity.h"

namespace client::context {

namespace {

// A round badge in the product's colour on a transparent ground.
WindowIcon make_default_icon() {
  // The icon's buffer starts empty, and the resize below sizes it to kSide x kSide pixels of four
  // bytes each, which for 32 is 4096 bytes.
  WindowIcon icon;
  constexpr int kSide = static_cast<int>(WindowIcon::kSide);
  icon.rgba.resize(static_cast<std::size_t>(kSide) * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // dx and dy are twice the offset from the pixel's centre to the icon's centre, which keeps
      // them whole numbers: for kSide 32, pixel 0 gives -31 and pixel 15 gives -1.
      const int dx = 2 * x + 1 - kSide;
      const int dy = 2 * y + 1 - kSide;
      // The disc's radius is kSide - 2 in doubled units, so 15 pixels with a one-pixel margin:
      // pixel (15, 15) gives 1 + 1 <= 900 and is inside, and corner (0, 0) gives 961 + 961 and is
      // outside.
      const bool inside = dx * dx + dy * dy <= (kSide - 2) * (kSide - 2);
      // Pixels are stored row-major at four bytes each, so (x 1, y 2) starts at byte (2 x 32 + 1)
      // x 4 = 260.
      std::uint8_t* px = &icon.rgba[(static_cast<std::size_t>(y) * kSide + x) * 4];
      px[0] = 0x4f;
      px[1] = 0x46;
      px[2] = 0xe5;
      // Every pixel gets the same colour bytes, and only alpha separates the disc from the
      // transparent ground.
      px[3] = inside ? 0xff : 0x00;
    }
  }
  return icon;
}

}  // namespace

platform::shell::WindowConfig main_window_config() {
  platform::shell::WindowConfig w;
  w.label = "main";
  w.page = "index.html";
  w.title = std::string(kProductName);
  w.size = {1024, 768};
  w.min_size = platform::shell::LogicalSize{360, 480};
  return w;
}

AppContext build_app_context(EmbeddedAssets assets) {
  AppContext ctx;

  AppConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kApplicationIdentifier);
  c.windows = {main_window_config()};
  // These identifiers must match those that window_capabilities returns.
  c.security.capabilities = {"main-local", "developer-local"};
  c.development.dev_url = "http://127.0.0.1:1420/";
  c.development.frontend_dist = "../dist";
  c.bundle_icons = {"icons/icon.ico", "icons/icon.png", "icons/icon.icns"};
  c.updater.pubkey = std::string(kUpdaterPublicKey);

  ctx.package.name = std::string(kProductName);
  // This version is written out separately and is not parsed from kVersion, so changing one leaves
  // the other as it was.
  ctx.package.version = SemanticVersion{1, 0, 5, "", ""};
  ctx.package.authors = "";
  ctx.package.description = "Veltaro local client migration preview";
  ctx.package.package_name = "dravik";

  ctx.default_icon = make_default_icon();
  ctx.assets = std::move(assets);

  Permissions& p = ctx.permissions;
  p.app = app_permission_manifest();
  p.events = event_permission_manifest();
  p.capabilities = window_capabilities();
  // Grants are resolved only after all three parts of the permission set are in place, and
  // p.resolved is set only when every reference resolves.
  auto resolved = resolve_grants(p.app, p.events, p.capabilities);
  if (!resolved) {
    throw std::logic_error(resolved.error());
  }
  p.resolved = std::move(*resolved);
  return ctx;
}

}  // namespace client::context
