// Helpers for the token store's tests: a private XDG data home, keys in memory, the files.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "credentials/dpapi_token_store.h"
#include "data_home.h"
#include "file_tree.h"
#include "memory_key_provider.h"

namespace token_store_test {

namespace fs = std::filesystem;
using client_test::snapshot;
using Bytes = std::vector<std::uint8_t>;

// A token of the bearer syntax, and a second one.
inline const std::string kToken = "abcdefghijklmnopqrstuvwxyz0123456789-._~+/==";
inline const std::string kOtherToken = "ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210";

// A private data home; the application's folder, "auth" and the token file lie below it.
class DataHome : public client_test::DataHome {
 public:
  DataHome() : client_test::DataHome("token-store") {}

  std::string app() const { return home() + "/app.veltaro.desktop"; }
  std::string auth() const { return app() + "/auth"; }
  std::string token_file() const { return auth() + "/marlect-token.dpapi"; }
};

inline std::shared_ptr<platform::secrets::testing::MemoryKeyProvider> memory_keys(
    std::uint8_t fill = 7) {
  std::array<std::uint8_t, platform::secrets::kKeySize> key{};
  key.fill(fill);
  return std::make_shared<platform::secrets::testing::MemoryKeyProvider>(key);
}

inline Bytes read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    throw std::runtime_error("no such entry: " + path);
  }
  return st.st_mode & 07777;
}

// "auth" made a link to a folder beside the data home that holds a file of the token's name.
inline void link_auth_elsewhere(const DataHome& d) {
  fs::create_directories(d.outside("elsewhere"));
  write_bytes((d.outside("elsewhere") / "marlect-token.dpapi").string(), {1, 2, 3});
  fs::create_directories(d.app());
  fs::create_directory_symlink(d.outside("elsewhere"), d.auth());
}

}  // namespace token_store_test
