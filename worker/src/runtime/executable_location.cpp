// Reading the worker's own path and deriving the folders that sit beside it.
#include "runtime/executable_location.h"

#include <unistd.h>

#include <vector>

namespace morvek {

std::optional<std::string> read_executable_path() {
  std::vector<char> buffer(kExecutablePathBufferSize);
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink does not say when it cut the text: a result that fills the buffer counts as cut.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::string parent_folder(std::string_view path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) {
    return {};
  }
  std::size_t end = last;
  while (end > 0 && path[end - 1] == '/') {
    --end;
  }
  if (end == 0) {
    return "/";
  }
  return std::string(path.substr(0, end));
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string joined(folder);
  if (!joined.empty() && joined.back() != '/') {
    joined += '/';
  }
  joined += name;
  return joined;
}

}  // namespace morvek
