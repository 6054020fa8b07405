// The C++ side of the service double (tests/service_double/): its JSON lines, for the tests of
// every client of the service. See service_double.py and core.py for the wire of its control and
// the answers a test can script.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_process.h"

namespace test_support {

class ServiceDouble {
 public:
  // One request as the double read it.
  struct Request {
    std::size_t connection = 0;
    std::string method;
    std::string target;  // raw, as sent
    std::string version;
    std::vector<std::string> header_lines;  // every line as sent, in order
    std::string body;
  };
  struct Connection {
    std::string listener;  // "http" or "https"
    std::size_t requests = 0;
    bool client_closed = false;
  };

  // Plain and TLS listeners on 127.0.0.1, TLS with the test PKI's server certificate (its files
  // are written into `folder`, which is also where the double runs).
  explicit ServiceDouble(const std::string& folder);

  std::uint16_t http_port() const { return http_port_; }
  std::uint16_t https_port() const { return https_port_; }
  pid_t pid() const { return peer_.pid(); }

  // Requests for this method and path (the target without its query) get `answer` from now on
  // (an answer object of core.py); null removes the script.
  void script(const std::string& method, const std::string& path, const nlohmann::json& answer);
  // Lets the answers held under this name go out.
  void release(const std::string& hold);

  std::vector<Request> requests();
  std::vector<Connection> connections();
  // Waits until the double has read `count` requests; false when the patience ran out.
  bool wait_requests(std::size_t count);
  // Waits until the client has ended connection `index`; false when the patience ran out.
  bool wait_closed(std::size_t index);

  // Header lines for an answer, in order (a JSON array of pairs: nlohmann's braces would make an
  // object of them). Text in JSON is UTF-8: "\u00e9" is the byte 0xE9 on the wire.
  static nlohmann::json header_lines(
      std::initializer_list<std::pair<std::string, std::string>> lines);

  // Any command of the double's control (extensions add their own); throws on an error answer,
  // or when none comes within `patience` (a command that waits is read for longer than it waits).
  nlohmann::json command(const nlohmann::json& command,
                         std::chrono::steady_clock::duration patience = kPatience);

  void stop() { peer_.stop(); }

 private:
  PythonPeer peer_;
  std::uint16_t http_port_ = 0;
  std::uint16_t https_port_ = 0;
};

}  // namespace test_support
