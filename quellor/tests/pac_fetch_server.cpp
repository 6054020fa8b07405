// Loopback peers for the PAC download tests: blocking sockets with short socket timeouts, one
// connection at a time, TLS through OpenSSL.
#include "pac_fetch_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <stdexcept>
#include <thread>
#include <utility>

namespace pac_fetch_test {

namespace {

// ---- certificates ----

struct Made {
  std::string cert;
  std::string key;
};

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

std::string pem_of(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) {
    throw std::runtime_error("cannot make a certificate extension");
  }
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for subject_cn over key, signed by issuer_key (issuer absent: self-signed).
X509* make_cert(const char* subject_cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject_cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  if (ca) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, "DNS:pac.test,IP:127.0.0.1");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

TestPki make_pki() {
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* server_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* untrusted_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (ca_key == nullptr || server_key == nullptr || untrusted_key == nullptr) {
    throw std::runtime_error("key generation failed");
  }
  X509* ca = make_cert("quellor test CA", ca_key, nullptr, nullptr, true, 1);
  X509* server = make_cert("pac.test", server_key, ca, ca_key, false, 2);
  X509* untrusted = make_cert("pac.test", untrusted_key, nullptr, nullptr, false, 3);
  TestPki pki{pem_of(ca), pem_of(server), pem_of(server_key), pem_of(untrusted),
              pem_of(untrusted_key)};
  X509_free(ca);
  X509_free(server);
  X509_free(untrusted);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(untrusted_key);
  return pki;
}

// ---- sockets ----

constexpr int kSocketTimeoutMs = 2000;

void set_socket_timeouts(int fd) {
  timeval tv{kSocketTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::pair<int, std::uint16_t> listen_loopback(int backlog) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return {fd, ntohs(addr.sin_port)};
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

const TestPki& test_pki() {
  static const TestPki pki = make_pki();
  return pki;
}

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
  std::tie(listen_fd_, port_) = listen_loopback(16);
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

FullListener::FullListener() {
  std::tie(listen_fd_, port_) = listen_loopback(0);
  // With a backlog of 0 one connection fills the accept queue; it is never accepted.
  filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::connect(filler_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot fill the accept queue");
  }
}

FullListener::~FullListener() {
  ::close(filler_fd_);
  ::close(listen_fd_);
}

}  // namespace pac_fetch_test
