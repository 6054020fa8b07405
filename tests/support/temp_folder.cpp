// Temporary folders made by mkdtemp.
#include "temp_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace test_support {

TempFolder::TempFolder() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/veltaro-test-XXXXXX";
  // mkdtemp fills in the XXXXXX of pattern's own buffer, so afterwards pattern holds the made
  // folder's path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder");
  }
  // canonical resolves symbolic links, for instance a temporary directory that is itself a link.
  path_ = std::filesystem::canonical(pattern).string();
}

TempFolder::~TempFolder() {
  // Errors are swallowed so the destructor never throws.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support
