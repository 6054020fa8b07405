// Loopback peers for the PAC download tests: a scripted HTTP server (plain or TLS), a listener
// that never completes a connection, and a test CA with its certificates made in-process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/named_thread.h"

namespace pac_fetch_test {

// Certificates and keys in PEM, made fresh for each test program run.
struct TestPki {
  std::string ca_cert;
  // Issued by the CA for the name "pac.test" and the address 127.0.0.1.
  std::string server_cert;
  std::string server_key;
  // Issued by itself for the same name and address: trusted by no one.
  std::string untrusted_cert;
  std::string untrusted_key;
};

// Made once per process (key generation is the slow part).
const TestPki& test_pki();

struct Request {
  std::string head;  // request line and headers, up to and including the empty line
  std::string target;
  std::string sni;  // the server name the client sent, for TLS
};

struct Reply {
  std::string bytes;
  // Keep the connection open after writing, until the server stops (a stalled peer).
  bool hold = false;
  // Written after `bytes`, one byte at a time with this pause before each, until all are sent,
  // the client hangs up or the server stops (a peer that trickles its answer).
  std::string trickle = {};
  std::chrono::milliseconds trickle_pause{0};
};

// "HTTP/1.1 <status> X", the given header lines, and the body after a Content-Length line,
// unless the header lines give Content-Length or Transfer-Encoding themselves or say
// "Connection: close" (the body then ends with the stream).
std::string http_response(unsigned status, const std::string& body,
                          const std::vector<std::string>& headers = {});

class TestServer {
 public:
  struct Tls {
    std::string cert;
    std::string key;
  };
  struct Options {
    std::optional<Tls> tls;
    // Accept and then neither read nor answer: the connection just stays open.
    bool silent = false;
  };
  using Handler = std::function<Reply(const Request&)>;

  TestServer(Options options, Handler handler);
  explicit TestServer(Handler handler) : TestServer(Options{}, std::move(handler)) {}
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<Request> requests() const;

 private:
  void serve();
  void handle(int fd);

  Options options_;
  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* tls_ctx_ = nullptr;  // SSL_CTX*, kept opaque here
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<int> held_;
  common::NamedThread thread_;
};

// A listener on 127.0.0.1 whose accept queue is full: a further connection attempt is never
// completed.
class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace pac_fetch_test
