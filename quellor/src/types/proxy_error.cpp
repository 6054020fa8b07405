// The display texts of ProxyError.
#include "types/proxy_error.h"

namespace quellor {

std::string ProxyError::display() const {
  switch (kind_) {
    case Kind::InvalidUrl:
      return "invalid URL for proxy resolution: " + payload_;
    case Kind::Fetch:
      return "failed to fetch PAC script: " + payload_;
    case Kind::Evaluation:
      return "PAC evaluation failed: " + payload_;
    case Kind::Timeout:
      return "PAC evaluation timed out";
    case Kind::Platform:
      return "platform error: " + payload_;
    case Kind::Configuration:
      return "invalid proxy configuration: " + payload_;
  }
  return "platform error: " + payload_;
}

}  // namespace quellor
