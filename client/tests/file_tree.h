// What a folder tree holds, for tests that check an operation left it as it was.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace client_test {

// Every entry under root, links as themselves (never followed), with its kind and, for files,
// their bytes. A huge (sparse) file is told by its size alone: reading it would take long.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    if (e.is_symlink()) {
      out[rel] = "link " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else if (e.is_regular_file() && e.file_size() > (1u << 20)) {
      out[rel] = "file of " + std::to_string(e.file_size()) + " bytes";
    } else if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      out[rel] = "file " + std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

}  // namespace client_test
