// Loopback peers for the PAC download tests: a scripted HTTP server, plain or TLS (with a
// certificate of the shared test PKI, tests/support/test_pki.h).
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

}  // namespace pac_fetch_test
