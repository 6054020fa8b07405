// Scratch folders, files, processes, key pairs and packages for the update-package tests.
#include "update_package_test_support.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "build_paths.h"
#include "common/base64.h"

extern char** environ;

namespace update_package_test {

const std::string_view kKeyFolder = build_paths::kUpdateTestKeyFolder;
const std::string_view kPackageTool = build_paths::kMakeUpdatePackage;

// An empty base falls back to TMPDIR, or to "/tmp" when TMPDIR is unset or empty; mkdtemp then
// replaces the six X's of the pattern in place, which is why it gets the string's writable buffer.
ScratchDir::ScratchDir(std::string_view base) {
  std::string folder(base);
  if (folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::filesystem::create_directories(folder);
  std::string pattern = folder + "/update-package-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("no scratch folder under " + folder);
  }
  // The installer walks from "/" and refuses links on the way, so the folder is named by its
  // real path.
  path_ = std::filesystem::canonical(pattern).string();
}

// The error_code overload keeps the destructor from throwing when removal fails.
ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::operator/(std::string_view relative) const {
  return path_ + "/" + std::string(relative);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Only a failure to open throws; the whole file is then read as raw bytes.
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, std::string_view text) {
  // The stream check after the write catches both a failed open and a failed write.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
}

int run_program(const std::vector<std::string>& argv) {
  // The argument pointers borrow from argv's strings, so argv must outlive the spawn; posix_spawnp
  // searches PATH for a bare name such as "minisign".
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    return -1;
  }
  // A hang guard only: the tools take well under a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (true) {
    // The child is polled with WNOHANG every 5 ms rather than waited on, so the deadline can be
    // checked between polls.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A child ended by a signal answers -1, the same as a spawn failure, so callers see only the
      // exit status or -1.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0 && errno != EINTR) {
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

MinisignKeyPair make_minisign_key_pair(const std::string& folder, std::string_view name) {
  MinisignKeyPair pair;
  pair.public_key_file = folder + "/" + std::string(name) + ".pub";
  pair.secret_key_file = folder + "/" + std::string(name) + ".key";
  // -W makes a key without a password and -f overwrites keys left in the folder.
  if (run_program({"minisign", "-G", "-f", "-W", "-p", pair.public_key_file, "-s",
                   pair.secret_key_file}) != 0) {
    throw std::runtime_error("minisign -G failed");
  }
  // The public key text is the base64 of the whole .pub file.
  pair.public_key_text = common::base64_encode(read_file(pair.public_key_file));
  return pair;
}

UpdatePackage make_update_package(const std::string& install_dir, const std::string& version,
                                  const MinisignKeyPair& key, const std::string& out) {
  if (run_program({"/usr/bin/python3", "-B", std::string(kPackageTool), install_dir, version,
                   key.secret_key_file, out}) != 0) {
    throw std::runtime_error("make_update_package failed");
  }
  // The tool writes the signature beside the archive as out plus ".sig"; it is kept as text.
  const Bytes signature = read_file(out + ".sig");
  return UpdatePackage{read_file(out), std::string(signature.begin(), signature.end())};
}

}  // namespace update_package_test
