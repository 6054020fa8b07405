// The URL text a PAC script's entry function is given for a request.
#pragma once

#include <string>

#include "common/parsed_url.h"

namespace quellor {

// Scheme, "://", host and a non-default port; then, for http only, the path and the query. Other
// schemes end in "/" so that no path or query of an encrypted request reaches a downloaded
// script. User name, password and fragment never appear. Never fails.
std::string url_for_pac_script(const common::ParsedUrl& url);

}  // namespace quellor
