// The test PKI of every TLS test: a CA, a server certificate it issued, and a self-signed
// certificate that no one trusts, made in-process once per test program.
#pragma once

#include <string>

namespace test_support {

// Certificates and keys in PEM.
struct TestPki {
  std::string ca_cert;
  // Issued by the CA for the DNS names "pac.test", "localhost" and "service.test" and the
  // addresses 127.0.0.1, ::1 and ::ffff:127.0.0.1 (the last as a 16-byte entry).
  std::string server_cert;
  std::string server_key;
  // Issued by itself for the same names and addresses: trusted by no one.
  std::string untrusted_cert;
  std::string untrusted_key;
};

// Made once per process (key generation is the slow part).
const TestPki& test_pki();

// Where write_pki_files put the PEM files.
struct PkiFiles {
  std::string ca_cert;
  std::string server_cert;
  std::string server_key;
};

// Writes the CA certificate, the server certificate and its key into `folder` (for peers in
// other processes and for SSL_CERT_FILE); throws when it cannot.
PkiFiles write_pki_files(const std::string& folder);

}  // namespace test_support
