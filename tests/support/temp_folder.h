// A private temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace test_support {

class TempFolder {
 public:
  // A new folder (mode 0700) under the system's temporary directory; throws when it cannot.
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Its absolute path, without symbolic links.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace test_support
