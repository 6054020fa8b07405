// The updater plugin: the updater's settings, registered with the application at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "network/tunnel/connect_direct.h"

namespace client {

namespace network {
class ProxySelection;
}

// How long the updater waits for the channel and for a package. A check that passes its limit
// fails like any failed check, a download like any failed download: nothing is installed from a
// package cut short. Tests shorten them.
struct UpdaterLimits {
  // The check: from sending the channel request to the end of its answer's body.
  std::chrono::milliseconds check{30'000};
  // The download: the longest wait for the next bytes, from sending the request to the answer's
  // head and between any two pieces of the body ...
  std::chrono::milliseconds download_idle{30'000};
  // ... and for the whole download, from sending the request to the body's end: the time the
  // declared size (or, when none is declared, the largest package accepted) takes at
  // download_min_rate bytes per second, and never less than download_floor.
  std::chrono::milliseconds download_floor{120'000};
  std::uint64_t download_min_rate = 32 * 1024;
};

// The whole-download limit for a package of `declared` bytes (absent: not declared).
std::chrono::milliseconds whole_download_limit(const UpdaterLimits& limits,
                                               std::optional<std::uint64_t> declared);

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
  UpdaterLimits limits;
};

// The updater's default settings with only the public key set: the key of the application
// context, the built-in service origin and the program's own folder.
UpdaterPlugin build_updater_plugin();

}  // namespace client
