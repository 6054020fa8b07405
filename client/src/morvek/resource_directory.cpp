// The resource-directory lookup through the kernel's record of the running program.
#include "morvek/resource_directory.h"

#include <unistd.h>

#include <array>

namespace client::animation {

namespace {
// A path that fills the whole buffer may have been cut, and a cut path names another folder.
constexpr std::size_t kPathBufferSize = 4096;
}  // namespace

std::optional<std::string> application_resource_directory() {
  std::array<char, kPathBufferSize> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
    return std::nullopt;
  }
  std::string path(buffer.data(), static_cast<std::size_t>(length));
  if (path.front() != '/') {
    return std::nullopt;
  }
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace client::animation
