// Opening a resource file below a held folder chain, and reading it whole within a cap.
#include "platform/files/held_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace platform::files {

namespace {

// Reads are made in pieces of this size; the whole file ends up in memory all the same.
constexpr std::size_t kReadPiece = std::size_t{1} << 20;

std::optional<std::vector<std::string_view>> split_resource_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!is_resource_component(part)) {
      return std::nullopt;
    }
    parts.push_back(part);
    if (slash == std::string_view::npos) {
      return parts;
    }
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

bool is_resource_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) {
      return false;
    }
  }
  return true;
}

common::Expected<HeldFile, OpenFailure> open_held_file(std::string_view base_folder,
                                                       std::string_view relative_path,
                                                       LinkRule links) {
  auto parts = split_resource_path(relative_path);
  if (!parts) {
    return common::fail(OpenFailure::refused);
  }
  // The walk from "/" refuses a relative base, empty components, "." and "..", links and
  // folders that are not on a local file system.
  auto chain = DirectoryChain::open(base_folder);
  if (!chain) {
    return common::fail(chain.error());
  }
  for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
    if (auto step = chain->descend((*parts)[i]); !step) {
      return common::fail(step.error());
    }
  }
  auto file = open_verified_file(chain->innermost(), parts->back(), links);
  if (!file) {
    return common::fail(file.error());
  }
  return HeldFile{std::move(*chain), std::move(file->fd)};
}

common::Expected<std::vector<std::uint8_t>, HeldReadFailure> read_held_file(const HeldFile& file,
                                                                            std::uint64_t cap) {
  const int fd = file.file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return common::fail(HeldReadFailure::io_error);
  }
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > cap) {
    return common::fail(HeldReadFailure::refused);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return common::fail(HeldReadFailure::io_error);
  }
  auto bytes = read_exactly(fd, size, kReadPiece);
  if (!bytes) {
    // A file that ended before its reported size has shrunk since it was checked.
    return common::fail(bytes.error() == ReadFailure::short_read ? HeldReadFailure::refused
                                                                 : HeldReadFailure::io_error);
  }
  // One byte more than the reported size tells a file that grew while it was read.
  std::uint8_t extra = 0;
  ssize_t got;
  do {
    got = ::read(fd, &extra, 1);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    return common::fail(HeldReadFailure::io_error);
  }
  if (got > 0) {
    return common::fail(HeldReadFailure::refused);
  }
  return std::move(*bytes);
}

}  // namespace platform::files
