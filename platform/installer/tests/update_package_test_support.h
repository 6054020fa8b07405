// Helpers of the update-package tests: scratch folders, whole files, minisign key pairs made with
// the minisign tool, and packages made with tools/make_update_package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace update_package_test {

using Bytes = std::vector<std::uint8_t>;

// A folder of its own, named by its real path, removed with everything in it at the end. By
// default under TMPDIR (or /tmp); key pairs go under the build tree instead (kKeyFolder).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view base = {});
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view relative) const;

 private:
  std::string path_;
};

// Where the tests make their key pairs: a folder of the build tree.
extern const std::string_view kKeyFolder;

// tools/make_update_package in the source tree.
extern const std::string_view kPackageTool;

Bytes read_file(const std::string& path);
void write_file(const std::string& path, std::string_view text);

// Runs a program (looked up on PATH) with its arguments and waits for it, at most a minute; its
// exit code, or -1 when it could not start, ended by a signal or was killed for taking too long.
int run_program(const std::vector<std::string>& argv);

// A minisign key pair without a password, made by `minisign -G -W` inside `folder`.
struct MinisignKeyPair {
  std::string public_key_file;
  std::string secret_key_file;
  // The Base64 text of the public-key file: the form the updater is configured with.
  std::string public_key_text;
};
MinisignKeyPair make_minisign_key_pair(const std::string& folder, std::string_view name);

// A package made by tools/make_update_package: the archive and the signature text of the release
// record (the Base64 of its minisign signature file).
struct UpdatePackage {
  Bytes archive;
  std::string signature_text;
};
UpdatePackage make_update_package(const std::string& install_dir, const std::string& version,
                                  const MinisignKeyPair& key, const std::string& out);

}  // namespace update_package_test
