// The updater plugin: the updater's settings, registered with the application at start-up.
#pragma once

#include <string>

namespace client {

struct UpdaterPlugin {
  std::string pubkey;  // packages must verify against this minisign public key
};

// The updater's default settings with only the public key set.
UpdaterPlugin build_updater_plugin();

}  // namespace client
