// The updater plugin's construction, and the download limit its settings give.
#include "updater/updater_plugin.h"

#include <algorithm>

#include "api/service_endpoint.h"
#include "context/app_identity.h"
#include "morvek/resource_directory.h"
#include "updater/body_limits.h"

namespace client {

std::chrono::milliseconds whole_download_limit(const UpdaterLimits& limits,
                                               std::optional<std::uint64_t> declared) {
  // A size beyond the package cap is refused before its body is read; capped here, the product
  // below stays far inside 64 bits.
  const std::uint64_t size = std::min(declared.value_or(updater::kPackageLimit),
                                      updater::kPackageLimit);
  const std::uint64_t rate = std::max<std::uint64_t>(limits.download_min_rate, 1);
  const std::uint64_t millis = (size * 1000 + rate - 1) / rate;
  return std::max(limits.download_floor,
                  std::chrono::milliseconds(static_cast<std::int64_t>(millis)));
}

UpdaterPlugin build_updater_plugin() {
  UpdaterPlugin plugin;
  plugin.pubkey = std::string(context::kUpdaterPublicKey);
  plugin.origin = std::string(api::service_origin());
  plugin.install_dir = animation::application_resource_directory;
  return plugin;
}

}  // namespace client
