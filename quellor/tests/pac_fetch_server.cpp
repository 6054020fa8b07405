// Loopback peers for the PAC download tests: blocking sockets whose timeouts only bound a peer
// that never goes on, one connection at a time, TLS through OpenSSL.
#include "pac_fetch_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "eventually.h"
#include "loopback.h"

namespace pac_fetch_test {

namespace {

// How long the server waits for a client's handshake or request, or to write: a client in this
// process sends at once or hangs up, so only a fault runs this out, and a loaded machine may take
// seconds to go on.
constexpr std::chrono::seconds kSocketTimeout = test_support::kPatience;

void set_socket_timeouts(int fd) {
  timeval tv{static_cast<time_t>(kSocketTimeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads or writes over a plain socket or a TLS session.
class Channel {
 public:
  Channel(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  long read(char* buf, std::size_t n) {
    if (ssl_ != nullptr) {
      return SSL_read(ssl_, buf, static_cast<int>(n));
    }
    return ::recv(fd_, buf, n, 0);
  }
  bool write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::size_t chunk = std::min<std::size_t>(bytes.size() - done, 1 << 16);
      const long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(chunk))
                                     : ::send(fd_, bytes.data() + done, chunk, MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

}  // namespace

std::string http_response(unsigned status, const std::string& body,
                          const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  bool has_length = false;
  for (const std::string& header : headers) {
    out += header + "\r\n";
    has_length = has_length || header.starts_with("Content-Length:") ||
                 header.starts_with("Transfer-Encoding:") || header == "Connection: close";
  }
  if (!has_length) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

TestServer::TestServer(Options options, Handler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {
  // A peer that hangs up while the server writes must not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  std::tie(listen_fd_, port_) = test_support::listen_on("127.0.0.1", 0, 16);
  if (options_.tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cert_bio = BIO_new_mem_buf(options_.tls->cert.data(), -1);
    BIO* key_bio = BIO_new_mem_buf(options_.tls->key.data(), -1);
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    if (cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, key) != 1) {
      throw std::runtime_error("cannot load the server certificate");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    tls_ctx_ = ctx;
  }
  thread_ = common::NamedThread("pac-test-server", [this] { serve(); });
}

TestServer::~TestServer() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
  for (int fd : held_) {
    ::close(fd);
  }
  SSL_CTX_free(static_cast<SSL_CTX*>(tls_ctx_));
}

std::vector<Request> TestServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      continue;
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    if (options_.silent) {
      std::lock_guard lock(mu_);
      held_.push_back(fd);
      continue;
    }
    set_socket_timeouts(fd);
    handle(fd);
  }
}

void TestServer::handle(int fd) {
  SSL* ssl = nullptr;
  if (tls_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(tls_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // The client refused the certificate, or gave up.
      SSL_free(ssl);
      ::close(fd);
      return;
    }
  }
  Channel channel(fd, ssl);
  Request request;
  if (ssl != nullptr) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    request.sni = sni != nullptr ? sni : "";
  }
  char buf[4096];
  while (request.head.find("\r\n\r\n") == std::string::npos && request.head.size() < (1 << 16)) {
    const long n = channel.read(buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    request.head.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t first_space = request.head.find(' ');
  const std::size_t second_space = request.head.find(' ', first_space + 1);
  if (first_space != std::string::npos && second_space != std::string::npos) {
    request.target = request.head.substr(first_space + 1, second_space - first_space - 1);
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  const Reply reply = handler_(request);
  bool open = channel.write_all(reply.bytes);
  for (std::size_t i = 0; open && i < reply.trickle.size() && !stop_; ++i) {
    std::this_thread::sleep_for(reply.trickle_pause);
    open = channel.write_all(reply.trickle.substr(i, 1));
  }
  if (reply.hold) {
    // The session stays alive with its socket; only the TLS state is released.
    SSL_free(ssl);
    std::lock_guard lock(mu_);
    held_.push_back(fd);
    return;
  }
  if (ssl != nullptr) {
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace pac_fetch_test
