// WPAD discovery by DNS: candidate hosts "wpad." + domain from the machine's DNS suffixes, a DNS
// probe of each with a short time limit, and the first "/wpad.dat" that looks like a PAC script.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pac/pac_fetch.h"
#include "system/system_proxy_platform.h"
#include "types/auto_config_outcome.h"

namespace quellor {

struct WpadOptions {
  // Resolves a candidate (with port 80) on its probe thread; the name exists when at least one
  // address comes back. Shared with the probe threads, which may outlive the call. Empty: the
  // system's host-name resolution.
  std::shared_ptr<const EndpointLookup> resolver;
  // Options of each download, its endpoint lookup included.
  PacFetchOptions fetch;
};

// The candidate hosts of the suffixes, in order and without repeats: for each suffix (trimmed,
// dots removed at both ends) "wpad." + the suffix, then + the suffix without its first label, and
// so on down to its registrable domain, which the built-in public suffix list decides (private
// entries count as public suffixes; ASCII letter case does not matter). A suffix that is itself
// a public suffix, or has no registrable domain, gives none.
std::vector<std::string> wpad_candidates(const std::vector<std::string>& suffixes);

// Probes the candidates of platform.dns_suffixes() in order, one "quellor-wpad-dns" thread each
// (detached; a probe still running after dns_timeout is abandoned and its answer dropped), and
// downloads "http://<candidate>/wpad.dat" with fetch_timeout from each that resolves. Returns
// Found with the first text that looks like a PAC script; otherwise NothingFound when nothing
// failed (no candidates, or none resolves), FetchFailed with the last download failure, or
// LookupFailed with the first probe failure when no download failed. Blocking; never fails.
AutoConfigOutcome discover_wpad(SystemProxyPlatform& platform, std::chrono::nanoseconds dns_timeout,
                                std::chrono::nanoseconds fetch_timeout,
                                const WpadOptions& options = {});

}  // namespace quellor
