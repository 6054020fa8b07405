// The updater plugin: the updater's settings, registered with the application at start-up.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "network/tunnel/connect_direct.h"

namespace client {

namespace network {
class ProxySelection;
}

struct UpdaterPlugin {
  // Packages must verify against this minisign public key (Base64 of the key file).
  std::string pubkey;
  // The service origin that carries the stable channel.
  std::string origin;
  // The folder the update replaces: the installed client's own folder; empty when unknown.
  std::function<std::optional<std::string>()> install_dir;
  // Only test programs set these: their name lookup and CA for every updater client, and a
  // selection of their own (null: the process-wide one, which must outlive every check).
  network::ConnectOptions connect;
  network::ProxySelection* selection = nullptr;
};

// The updater's default settings with only the public key set: the key of the application
// context, the built-in service origin and the program's own folder.
UpdaterPlugin build_updater_plugin();

}  // namespace client
