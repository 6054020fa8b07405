// URL texts that reach errors and logs, with any password masked.
#pragma once

#include <string>
#include <string_view>

#include "common/parsed_url.h"
#include "types/proxy_error.h"

namespace quellor {

// The URL's text with the password of its user information shown as "***". Works on text that
// does not parse as a URL too, since such text still ends up in error messages.
std::string url_text_without_password(std::string_view url);

// ProxyError::InvalidUrl with the URL's text. Such a URL has no host but may still carry user
// information, and the error's text ends up in logs and reports: a password is shown as "***".
ProxyError invalid_url_error(const common::ParsedUrl& url);

}  // namespace quellor
