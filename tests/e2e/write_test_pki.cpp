// e2e_test_pki (test-only): writes the tests' PKI (the CA, and the server certificate and key it
// issued for 127.0.0.1) into a folder, for a road's service double and its client's trust.
//
//   e2e_test_pki FOLDER
//
// Prints one JSON line {"ca":PATH,"cert":PATH,"key":PATH}; exit code 0, 1 when the files cannot
// be written, 2 for bad usage.
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "common/stderr_line.h"
#include "test_pki.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    common::write_stderr_line("usage: e2e_test_pki FOLDER");
    return 2;
  }
  try {
    const test_support::PkiFiles files = test_support::write_pki_files(argv[1]);
    common::write_line(
        1, nlohmann::json(
               {{"ca", files.ca_cert}, {"cert", files.server_cert}, {"key", files.server_key}})
               .dump());
  } catch (const std::exception& e) {
    common::write_stderr_line(std::string("e2e_test_pki: ") + e.what());
    return 1;
  }
  return 0;
}
