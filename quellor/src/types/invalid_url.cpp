// The InvalidUrl error with the URL's password masked.
#include "types/invalid_url.h"

#include <string>

namespace quellor {

ProxyError invalid_url_error(const common::ParsedUrl& url) {
  std::string text = url.text();
  if (!url.password().empty()) {
    // The text is scheme "://" user ":" password "@" ... whenever a password is present.
    const std::size_t at = url.scheme().size() + 3 + url.username().size() + 1;
    if (text.compare(at, url.password().size(), url.password()) == 0) {
      text.replace(at, url.password().size(), "***");
    }
  }
  return ProxyError::invalid_url(std::move(text));
}

}  // namespace quellor
