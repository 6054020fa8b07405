// The test PKI: EC P-256 keys, certificates valid from an hour ago for a day.
#include "test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <stdexcept>

namespace test_support {

namespace {

// Every name and address a test reaches a TLS peer by.
constexpr const char* kServerNames =
    "DNS:pac.test,DNS:localhost,DNS:service.test,IP:127.0.0.1,IP:::1,IP:::ffff:127.0.0.1";

std::string pem_of(X509* cert) {
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before BIO_free releases it.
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
  // With no cipher and no password, the private key is written unencrypted.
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
  // The context is given both issuer and subject, so "hash" can be computed from the certificate's
  // public key. X509_add_ext copies the extension, which is why the local one is freed.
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
  // Version 2 is X.509 v3, since the field counts from zero; extensions need v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from 3600 seconds before now until 86400 seconds after now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(subject_cn), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(signer));
  // Only the CA gets CA:TRUE and keyCertSign. Every leaf gets CA:FALSE, the full name list of
  // kServerNames and serverAuth, whether or not it has an issuer.
  if (ca) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, kServerNames);
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  X509_sign(cert, issuer_key != nullptr ? issuer_key : key, EVP_sha256());
  return cert;
}

TestPki make_pki() {
  // Each of the three certificates gets its own key. The untrusted one shares the server's names
  // but not its key.
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* server_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* untrusted_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (ca_key == nullptr || server_key == nullptr || untrusted_key == nullptr) {
    throw std::runtime_error("key generation failed");
  }
  // Serials 1, 2 and 3 keep the three certificates distinct; the server certificate is issued by
  // the CA, and the untrusted one by itself.
  X509* ca = make_cert("veltaro test CA", ca_key, nullptr, nullptr, true, 1);
  X509* server = make_cert("pac.test", server_key, ca, ca_key, false, 2);
  X509* untrusted = make_cert("pac.test", untrusted_key, nullptr, nullptr, false, 3);
  // Everything is converted to PEM before any object is freed.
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

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

}  // namespace

const TestPki& test_pki() {
  // The function-local static is built on the first call only, and C++ makes that first
  // initialization thread-safe.
  static const TestPki pki = make_pki();
  return pki;
}

PkiFiles write_pki_files(const std::string& folder) {
  const TestPki& pki = test_pki();
  // The file names are fixed, so a second call into the same folder overwrites the first. The
  // untrusted pair is never written to disk.
  PkiFiles files{folder + "/ca.pem", folder + "/server.pem", folder + "/server.key"};
  write_file(files.ca_cert, pki.ca_cert);
  write_file(files.server_cert, pki.server_cert);
  write_file(files.server_key, pki.server_key);
  return files;
}

}  // namespace test_support
