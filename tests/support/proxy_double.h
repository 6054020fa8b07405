// The C++ side of the scripted proxy double (tests/peers/proxy_double.py): an HTTP CONNECT or
// SOCKS5 proxy on 127.0.0.1, plain or TLS with the test PKI, that answers byte for byte what a
// test scripts and records what every client sent. See the script for the wire of its control.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "peer_process.h"

namespace test_support {

// Bytes as the lower-case hexadecimal text the double's scripts carry.
std::string hex(std::string_view bytes);
// And back; the peers' hex is always well formed.
std::string unhex(std::string_view text);

class ProxyDouble {
 public:
  // One client connection as the double saw it.
  struct Connection {
    std::string received;  // every byte the client sent
    std::string target;    // the CONNECT authority or the SOCKS5 "host:port"; empty before it
    std::optional<std::string> sni;  // the TLS server name, when one was sent
    bool tls_failed = false;
    bool client_closed = false;
  };

  // Plain TCP; with `tls_files_folder`, TLS with the test PKI's server certificate, whose files
  // are written there.
  explicit ProxyDouble(const std::string& working_directory,
                       std::optional<std::string> tls_files_folder = std::nullopt);

  std::uint16_t port() const { return peer_.port(); }
  pid_t pid() const { return peer_.pid(); }

  // The script for the connections accepted from now on (see proxy_double.py).
  void script(const nlohmann::json& script);

  std::vector<Connection> connections();

  // Waits until connection `index` exists, has received at least `bytes` bytes and, when
  // `closed`, the client has ended it; false when the double's patience runs out first.
  bool wait(std::size_t index, std::size_t bytes, bool closed = false);

  void stop() { peer_.stop(); }

 private:
  PythonPeer peer_;
};

}  // namespace test_support
