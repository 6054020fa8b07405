// The updater plugin's construction.
#include "updater/updater_plugin.h"

#include "api/service_endpoint.h"
#include "context/app_identity.h"
#include "morvek/resource_directory.h"

namespace client {

UpdaterPlugin build_updater_plugin() {
  UpdaterPlugin plugin;
  plugin.pubkey = std::string(context::kUpdaterPublicKey);
  plugin.origin = std::string(api::service_origin());
  plugin.install_dir = animation::application_resource_directory;
  return plugin;
}

}  // namespace client
