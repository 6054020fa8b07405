// The real proxy programs that users run, as test peers: tinyproxy (HTTP CONNECT), microsocks and
// danted (SOCKS5), and an https proxy made of a TLS relay (tests/peers/tls_relay.py) in front of
// tinyproxy. Each takes a free loopback port, writes its configuration and log into a folder of
// the test, starts the program, waits until it accepts connections, and stops it by its process
// id when the test ends (also when the test fails). A missing program fails the test with the
// name of its Debian package.
//
// Never give a real proxy a host name to reach: it would ask the DNS. A loopback target is
// reached as "::ffff:127.0.0.1", which every one of them connects to 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "peer_process.h"

namespace test_support {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// One proxy program on its loopback port: started and accepting connections once constructed.
class ProxyProgram {
 public:
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  void stop() { process_.stop(); }

 protected:
  ProxyProgram(std::uint16_t port, const PeerCommand& command);

 private:
  std::uint16_t port_;
  PeerProcess process_;
};

// tinyproxy in the foreground (-d): Port, Listen 127.0.0.1, Allow 127.0.0.1, no ConnectPort line
// (any port may be tunnelled), and BasicAuth when credentials are given (its configuration takes
// only letters, digits, "-" and "_" there). It answers a CONNECT with "HTTP/1.0 200 Connection
// established"; with BasicAuth, 407 without credentials and 401 with wrong ones.
class Tinyproxy : public ProxyProgram {
 public:
  Tinyproxy(const std::string& folder, std::optional<ProxyCredentials> basic_auth = std::nullopt);

  // Its log file (LogFile, level Connect), where each request line appears as
  // "Request (file descriptor N): CONNECT [::ffff:127.0.0.1]:P HTTP/1.1".
  std::string log() const;

 private:
  Tinyproxy(const std::string& folder, const std::optional<ProxyCredentials>& basic_auth,
            std::uint16_t port);
  std::string log_path_;
};

// microsocks -i 127.0.0.1 -p PORT, with -u USER -P PASS when credentials are given (a wrong
// password gets 01 02 and a closed connection).
class Microsocks : public ProxyProgram {
 public:
  Microsocks(const std::string& folder, std::optional<ProxyCredentials> credentials = std::nullopt);

 private:
  Microsocks(const std::string& folder, const std::optional<ProxyCredentials>& credentials,
             std::uint16_t port);
};

// danted with a minimal configuration: internal 127.0.0.1 on the port, external 127.0.0.1, no
// authentication, client and socks rules that pass 127.0.0.0/8; its log and pid file in the
// folder. It runs several processes of its own; stop() waits for every one of them.
class Danted : public ProxyProgram {
 public:
  explicit Danted(const std::string& folder);

 private:
  Danted(const std::string& folder, std::uint16_t port);
};

// TLS with the test PKI's server certificate (its names and addresses: see test_pki.h) in front
// of a plain TCP server on 127.0.0.1:upstream_port; with tinyproxy behind it, an https proxy.
class TlsRelay {
 public:
  TlsRelay(const std::string& folder, std::uint16_t upstream_port);

  std::uint16_t port() const { return peer_.port(); }
  pid_t pid() const { return peer_.pid(); }
  void stop() { peer_.stop(); }

 private:
  PythonPeer peer_;
};

}  // namespace test_support
