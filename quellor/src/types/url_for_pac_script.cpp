// The request URL as PAC scripts see it.
#include "types/url_for_pac_script.h"

namespace quellor {

std::string url_for_pac_script(const common::ParsedUrl& url) {
  std::string out(url.scheme());
  out.append("://");
  out.append(url.host());
  if (const auto port = url.port()) {
    out.push_back(':');
    out.append(std::to_string(*port));
  }
  if (url.scheme() == "http") {
    out.append(url.path());
    if (const auto query = url.query()) {
      out.push_back('?');
      out.append(*query);
    }
  } else {
    out.push_back('/');
  }
  return out;
}

}  // namespace quellor
