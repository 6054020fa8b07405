// The application context: the client's whole configuration, assembled from literals at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "context/permissions.h"
#include "platform/shell/shell.h"

namespace client::context {

struct SecurityConfig {
  // Capability references, in order.
  std::vector<std::string> capabilities;
  // Served pages get nonces and script hashes added to their policy.
  bool rewrite_pages = true;
};

// Used only when the client is built against a live front-end server; a release build serves
// the embedded assets and ignores both.
struct DevelopmentConfig {
  std::string dev_url;
  std::string frontend_dist;
};

struct UpdaterSettings {
  std::string pubkey;  // the one updater setting; no endpoint, no install mode
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<platform::shell::WindowConfig> windows;  // the windows created at start
  SecurityConfig security;
  DevelopmentConfig development;
  std::vector<std::string> bundle_icons;
  UpdaterSettings updater;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;  // the running client's version
  std::string authors;
  std::string description;
  std::string package_name;
};

// 32 x 32 pixels of 8-bit RGBA, rows top to bottom.
struct WindowIcon {
  static constexpr std::uint32_t kSide = 32;
  std::vector<std::uint8_t> rgba;
};

// The embedded web assets; the table is filled in when the web interface is built in.
struct EmbeddedAssets {};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_icon;
  EmbeddedAssets assets;
  Permissions permissions;
};

// The main window as the context configures it.
platform::shell::WindowConfig main_window_config();

// Assembles the context from the asset set; no input or output. A failure here is a fault in the
// literals and is thrown, to end start-up.
AppContext build_app_context(EmbeddedAssets assets);

}  // namespace client::context
