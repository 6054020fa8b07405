// SystemProxyReport: everything the resolver would consult on the system side for a URL, taken
// afresh, for the transport's check of direct connections.
#pragma once

#include <optional>

#include "env/env_proxy_settings.h"
#include "system/system_proxy_settings.h"
#include "types/auto_config_outcome.h"

namespace quellor {

// The four proxy variables as the resolver found them when it was built.
struct EnvironmentReport {
  EnvVarRecord http_proxy;
  EnvVarRecord https_proxy;
  EnvVarRecord all_proxy;
  EnvVarRecord no_proxy;
  friend bool operator==(const EnvironmentReport&, const EnvironmentReport&) = default;
};

struct SystemProxyReport {
  SystemProxySettings settings;
  EnvironmentReport environment;
  // Disabled when auto-detection is off; otherwise the DHCP query and the download of what it
  // advertised (LookupFailed, NothingFound, FetchFailed or Found).
  AutoConfigOutcome dhcp;
  // As discover_wpad returns it; Disabled when auto-detection is off and discovery did not run.
  AutoConfigOutcome wpad;
  // NoUrl, or the download of the configured URL checked by looks_like_pac.
  AutoConfigOutcome auto_config_url;
  // The DHCP script if found, else the WPAD script, else the configured URL's.
  std::optional<FoundScript> effective_script;
  friend bool operator==(const SystemProxyReport&, const SystemProxyReport&) = default;
};

}  // namespace quellor
