// A private XDG data home for tests of what the client keeps in its application data folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace client_test {

// A fresh folder made XDG_DATA_HOME for the object's lifetime, inside a scratch folder of its own
// that is removed with everything in it at the end.
class DataHome {
 public:
  explicit DataHome(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("no scratch folder");
    }
    root_ = pattern;
    std::filesystem::create_directory(root_ / "data");
    if (const char* old = std::getenv("XDG_DATA_HOME")) {
      old_ = old;
    }
    ::setenv("XDG_DATA_HOME", home().c_str(), 1);
  }
  ~DataHome() {
    if (old_) {
      ::setenv("XDG_DATA_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  DataHome(const DataHome&) = delete;
  DataHome& operator=(const DataHome&) = delete;

  // A place beside the data home, for what links point to.
  std::filesystem::path outside(const std::string& name) const { return root_ / name; }
  std::string home() const { return (root_ / "data").string(); }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_;
};

}  // namespace client_test
