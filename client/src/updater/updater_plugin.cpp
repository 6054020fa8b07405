// The updater plugin's construction.
#include "updater/updater_plugin.h"

#include "context/app_identity.h"

namespace client {

UpdaterPlugin build_updater_plugin() {
  return UpdaterPlugin{std::string(context::kUpdaterPublicKey)};
}

}  // namespace client
