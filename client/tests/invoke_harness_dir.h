// A resource directory of its own for the invoke harness (dravik_invoke): the harness beside
// copies of what the build laid out, and a private XDG data folder. The including target is given
// kDravikInvokePath and kClientResourceDir.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "animation_test_support.h"
#include "build_paths.h"
#include "child_process.h"
#include "common/sanitizer_slowdown.h"

namespace client_test {

class InvokeHarnessDir {
 public:
  // `copied` names folders of the build's resource directory, copied to the same place here
  // (the pack checks want single-named files, so copies, never links).
  explicit InvokeHarnessDir(const std::vector<std::string>& copied) {
    namespace fs = std::filesystem;
    const fs::path harness(build_paths::kDravikInvokePath);
    std::string pattern = (harness.parent_path() / "harness-resource-dir-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("no scratch folder");
    }
    path_ = fs::canonical(pattern).string();
    // The client looks up its own program's folder: a hard link of the harness stands here.
    std::error_code error;
    fs::create_hard_link(harness, program(), error);
    if (error) {
      fs::copy_file(harness, program());
    }
    const fs::path built(std::string(build_paths::kClientResourceDir));
    for (const std::string& folder : copied) {
      fs::create_directories(fs::path(path_) / folder);
      fs::copy(built / folder, fs::path(path_) / folder, fs::copy_options::recursive);
    }
    fs::create_directories(data_home());
  }
  ~InvokeHarnessDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  InvokeHarnessDir(const InvokeHarnessDir&) = delete;
  InvokeHarnessDir& operator=(const InvokeHarnessDir&) = delete;

  std::string program() const { return path_ + "/dravik_invoke"; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
  std::string data_home() const { return path_ + "/xdg-data"; }

  // The harness's answer line, as the main window; the bytes of a binary answer go to "answer".
  // `options` come before the command (--json TEXT, say).
  ChildResult invoke(const std::string& command, std::vector<std::string> options = {}) const {
    // The child inherits the private data folder (each test runs in a process of its own).
    ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
    std::vector<std::string> args = {"--window", "main", "--out", path_ + "/answer"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(command);
    // Only keeps a broken build from hanging the run; the harness gives up on its own, after 60 s
    // times the sanitizer's slowdown.
    return run_child(program(), args,
                     std::chrono::seconds(60 * common::kSanitizerSlowdown + 30));
  }
  animation_test::Bytes answer() const { return animation_test::read_file(path_ + "/answer"); }

 private:
  std::string path_;
};

}  // namespace client_test
