// The target URL of a request as the proxy lookup sees it, and the loopback targets that never
// consult the resolver.
#pragma once

#include "common/error.h"
#include "common/parsed_url.h"

namespace client::network {

// A copy of the URL prepared for the proxy lookup: only ws, wss, http and https are routed; ws
// is looked up as http and wss as https (a port equal to the new scheme's default becomes
// implicit). Path, query and credentials stay. A URL without a host fails.
common::Expected<common::ParsedUrl, common::Code> normalize_target_url(const common::ParsedUrl& url);

// Whether the URL's host, as the parser classified it, is the domain "localhost", an IPv4
// address whose first byte is 127, or exactly the IPv6 address ::1. Nothing else is: not
// "localhost.", not a mapped address such as [::ffff:127.0.0.1], and not the short forms "127.1"
// or "0x7f.0.0.1", which the parser keeps as names; those go through the resolver.
bool is_loopback_target(const common::ParsedUrl& url);

}  // namespace client::network
