// The InvalidUrl error of a URL that proxy resolution cannot use.
#pragma once

#include "common/parsed_url.h"
#include "types/proxy_error.h"

namespace quellor {

// ProxyError::InvalidUrl with the URL's text. Such a URL has no host but may still carry user
// information, and the error's text ends up in logs and reports: a password is shown as "***".
ProxyError invalid_url_error(const common::ParsedUrl& url);

}  // namespace quellor
