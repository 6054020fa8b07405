// One HTTP/1.1 GET of the PAC download over a direct connection (plain or TLS), each step under
// a time limit and the download's deadline. Internal to the download; holds no Beast so that
// only its own source compiles Beast.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "common/error.h"
#include "pac/pac_fetch.h"

namespace quellor::pac_fetch_detail {

struct HttpTarget {
  // When set, TLS verified against this context and host.
  SSL_CTX* tls = nullptr;
  // The host to verify: a name, or an IP address literal (IPv6 without brackets).
  std::string host;
  bool host_is_ip = false;
  // The Host header: the host as serialised in the URL, with ":" and the port when it is not
  // the scheme's default.
  std::string host_header;
  // Path, and "?" and the query when the URL has one.
  std::string target;
  std::vector<SocketAddress> addresses;
};

struct HttpReply {
  unsigned status = 0;
  // The Location header of a response outside 200..299, when it has one.
  std::optional<std::string> location;
  // Read only for statuses 200..299: at most kPacScriptLimit bytes.
  std::string body;
};

struct HttpFailure {
  enum class Stage {
    Request,   // connect, TLS handshake, sending, or receiving the response head
    Read,      // receiving the body
    TooLarge,  // the body is longer than kPacScriptLimit
  };
  Stage stage;
  std::string detail;  // empty for TooLarge
};

// How long the steps of one GET may take: each step (connect, TLS handshake, sending, the
// response head, each receive of the body) at most `step`, and none past `deadline`, the end of
// the download as a whole. A step cut short by the deadline fails as that step's time-out.
struct StepLimits {
  std::chrono::milliseconds step;
  std::chrono::steady_clock::time_point deadline;

  // When a step that starts now must end.
  std::chrono::steady_clock::time_point expiry() const {
    return std::min(std::chrono::steady_clock::now() + step, deadline);
  }
};

common::Expected<HttpReply, HttpFailure> http_get(const HttpTarget& target,
                                                  const StepLimits& limits);

}  // namespace quellor::pac_fetch_detail
