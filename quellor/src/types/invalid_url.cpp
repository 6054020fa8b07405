// URL texts with their password masked.
#include "types/invalid_url.h"

#include <algorithm>

namespace quellor {

std::string url_text_without_password(std::string_view url) {
  std::string text(url);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string::npos) {
    return text;
  }
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = std::min(text.find_first_of("/?#", authority), text.size());
  const std::size_t at = text.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at == std::string::npos || at < authority) {
    return text;
  }
  const std::size_t colon = text.find(':', authority);
  if (colon < at) {
    text.replace(colon + 1, at - colon - 1, "***");
  }
  return text;
}

ProxyError invalid_url_error(const common::ParsedUrl& url) {
  return ProxyError::invalid_url(url_text_without_password(url.text()));
}

}  // namespace quellor
