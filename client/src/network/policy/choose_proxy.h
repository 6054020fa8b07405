// Turning the first entry of a resolver's answer into a route, and the one rule for which proxy
// URLs a connection may take.
#pragma once

#include "common/error.h"
#include "common/parsed_url.h"
#include "network/policy/route.h"
#include "types/proxy_entry.h"

namespace client::network {

// Whether a proxy URL can carry a connection: its scheme is "http", "https", "socks5" or
// "socks5h"; it has a host; its port is written out, or is the scheme's default for http (80)
// and https (443) (the SOCKS schemes have none); and its text parses back to the same URL. The
// HTTP client takes this as its own acceptance rule for proxies, so that the rule exists once.
bool proxy_url_acceptable(const common::ParsedUrl& url);

// DIRECT gives the direct route. A proxy entry's address is taken as a URL when it holds "://",
// otherwise "http://" (Http) or "socks5h://" (Socks) goes in front; the URL must parse and be
// acceptable. Only the first entry of a list is ever given here: later entries are never tried.
common::Expected<Route, common::Code> choose_proxy(const quellor::ProxyEntry& entry);

}  // namespace client::network
