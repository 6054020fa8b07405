// Tests of the TLS client set-up without a network: which roots a context trusts (the platform's,
// or only what SSL_CERT_FILE and SSL_CERT_DIR name), and which host names can be server names.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_folder.h"
#include "test_pki.h"
#include "tls/verifying_context.h"

namespace {

using common::tls::make_verifying_client_context;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parse_pem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// The certificates of Debian's bundle of the system's roots.
std::vector<X509Ptr> system_roots() {
  std::vector<X509Ptr> out;
  FILE* file = std::fopen("/etc/ssl/certs/ca-certificates.crt", "r");
  if (file == nullptr) {
    return out;
  }
  while (X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
    out.emplace_back(cert);
  }
  std::fclose(file);
  return out;
}

// Whether a context trusts the certificate: a chain from it to one of the context's roots.
bool trusts(SSL_CTX* ctx, X509* cert) {
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verify, SSL_CTX_get_cert_store(ctx), cert, nullptr);
  const bool ok = X509_verify_cert(verify) == 1;
  X509_STORE_CTX_free(verify);
  return ok;
}

// Sets or removes the two variables for the life of a test, and puts back what was there.
class RootVariables {
 public:
  RootVariables() : file_(saved("SSL_CERT_FILE")), dir_(saved("SSL_CERT_DIR")) { set({}, {}); }
  ~RootVariables() { set(file_, dir_); }

  void set(const std::optional<std::string>& file, const std::optional<std::string>& dir) {
    put("SSL_CERT_FILE", file);
    put("SSL_CERT_DIR", dir);
  }

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  }
  static void put(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> file_;
  std::optional<std::string> dir_;
};

TEST(TlsRoots, TheVariablesNameTheRootsInsteadOfTheSystemStore) {
  RootVariables variables;
  const test_support::TestPki& pki = test_support::test_pki();
  const X509Ptr issued = parse_pem(pki.server_cert);
  ASSERT_TRUE(issued);

  // A root of the system store that the default set-up trusts.
  auto system_context = make_verifying_client_context();
  ASSERT_TRUE(system_context) << system_context.error();
  const std::vector<X509Ptr> roots = system_roots();
  X509* system_root = nullptr;
  for (const X509Ptr& root : roots) {
    if (trusts(system_context->get(), root.get())) {
      system_root = root.get();
      break;
    }
  }
  ASSERT_NE(system_root, nullptr) << "no trusted root in the system store (ca-certificates)";
  EXPECT_FALSE(trusts(system_context->get(), issued.get()));

  // The test CA as a file, and as a directory of hashed names the way c_rehash writes them.
  test_support::TempFolder folder;
  const test_support::PkiFiles files = test_support::write_pki_files(folder.path());
  const std::string hashed_dir = folder.path() + "/hashed";
  ASSERT_EQ(::mkdir(hashed_dir.c_str(), 0700), 0);
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(parse_pem(pki.ca_cert).get()));
  std::ofstream(hashed_dir + "/" + hash + ".0") << pki.ca_cert;

  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> dir;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE alone", files.ca_cert, std::nullopt},
      {"SSL_CERT_DIR alone", std::nullopt, hashed_dir},
      {"both", files.ca_cert, hashed_dir},
  };
  for (const Case& c : cases) {
    variables.set(c.file, c.dir);
    auto context = make_verifying_client_context();
    ASSERT_TRUE(context) << c.name;
    EXPECT_TRUE(trusts(context->get(), issued.get())) << c.name;
    EXPECT_FALSE(trusts(context->get(), system_root)) << c.name;
  }

  // A variable that names nothing leaves nothing trusted, not the system store.
  variables.set(folder.path() + "/missing.pem", std::nullopt);
  auto nothing = make_verifying_client_context();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(trusts(nothing->get(), system_root));

  // The in-process extra certificates come on top of either rule.
  variables.set(std::nullopt, std::nullopt);
  auto with_extra = make_verifying_client_context(pki.ca_cert);
  ASSERT_TRUE(with_extra) << with_extra.error();
  EXPECT_TRUE(trusts(with_extra->get(), issued.get()));
  EXPECT_TRUE(trusts(with_extra->get(), system_root));
}

TEST(TlsServerName, NamesThatCanBeServerNames) {
  const std::string long_name =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + ".";
  struct Case {
    std::string host;
    bool valid;
  };
  const Case cases[] = {
      {"proxy.test", true},
      {"localhost", true},
      {"proxy.test.", true},  // fully qualified
      {"a-b_c.example", true},
      {"xn--fsq.test", true},
      {std::string(63, 'a') + ".test", true},
      {std::string(64, 'a') + ".test", false},
      {long_name + std::string(61, 'd'), true},  // 253 bytes
      {long_name + std::string(62, 'd'), false},
      {"", false},
      {".", false},
      {"a..b", false},
      {".a", false},
      {"-a.test", false},
      {"a-.test", false},
      {"a b.test", false},
      {"a*.test", false},
      {"caf\xC3\xA9.test", false},  // not ASCII
      {"host.123", false},          // looks like an address
      {"1.2.3.4", false},
      {"host.1a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::tls::is_valid_server_name(c.host), c.valid) << c.host;
  }
}

}  // namespace
