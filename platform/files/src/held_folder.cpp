// Held folders and the safe replacement of a file inside one.
#include "platform/files/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files/verified_open.h"

namespace platform::files {

namespace {

int retry_openat(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr int kFollowingFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kNoFollowFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// O_NOFOLLOW with O_DIRECTORY fails on a link (ELOOP) and on anything that is not a folder
// (ENOTDIR): both are refusals; only a name that is not there is missing.
FolderFailure failure_of(int error) {
  return error == ENOENT ? FolderFailure::missing : FolderFailure::refused;
}

}  // namespace

common::Expected<UniqueFd, FolderFailure> open_folder_path(std::string_view absolute_path,
                                                           bool create) {
  if (absolute_path.empty() || absolute_path.front() != '/' ||
      absolute_path.find('\0') != std::string_view::npos) {
    return common::fail(FolderFailure::refused);
  }
  const std::string path(absolute_path);
  UniqueFd fd(retry_openat(AT_FDCWD, path, kFollowingFolderFlags));
  if (fd) {
    return fd;
  }
  if (errno != ENOENT || !create) {
    return common::fail(failure_of(errno));
  }
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && prefix.back() != '/' &&
        ::mkdir(prefix.c_str(), kOwnerOnlyFolderMode) != 0 && errno != EEXIST) {
      return common::fail(FolderFailure::not_created);
    }
    if (slash == std::string::npos) {
      break;
    }
  }
  fd.reset(retry_openat(AT_FDCWD, path, kFollowingFolderFlags));
  if (!fd) {
    return common::fail(FolderFailure::refused);
  }
  return fd;
}

common::Expected<UniqueFd, FolderFailure> open_subfolder(int parent, std::string_view name,
                                                         bool create) {
  if (!is_single_component(name)) {
    return common::fail(FolderFailure::refused);
  }
  const std::string folder(name);
  UniqueFd fd(retry_openat(parent, folder, kNoFollowFolderFlags));
  if (fd) {
    return fd;
  }
  if (errno != ENOENT || !create) {
    return common::fail(failure_of(errno));
  }
  // EEXIST: something appeared meanwhile; the open below judges what it is.
  if (::mkdirat(parent, folder.c_str(), kOwnerOnlyFolderMode) != 0 && errno != EEXIST) {
    return common::fail(FolderFailure::not_created);
  }
  fd.reset(retry_openat(parent, folder, kNoFollowFolderFlags));
  if (!fd) {
    return common::fail(FolderFailure::refused);
  }
  return fd;
}

common::Expected<RegularFile, FileFailure> open_regular_file(int folder, std::string_view name) {
  if (!is_single_component(name)) {
    return common::fail(FileFailure::failed);
  }
  RegularFile file;
  file.fd.reset(
      retry_openat(folder, std::string(name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) {
    switch (errno) {
      case ENOENT:
        return common::fail(FileFailure::missing);
      case ELOOP:
        return common::fail(FileFailure::link);
      default:
        return common::fail(FileFailure::failed);
    }
  }
  if (::fstat(file.fd.get(), &file.attributes) != 0) {
    return common::fail(FileFailure::failed);
  }
  if (!S_ISREG(file.attributes.st_mode)) {
    return common::fail(FileFailure::not_regular);
  }
  return file;
}

common::Expected<std::vector<std::uint8_t>, FileFailure> read_up_to(int fd, std::size_t limit) {
  std::vector<std::uint8_t> bytes(limit);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return common::fail(FileFailure::failed);
    }
    if (n == 0) {
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

common::Expected<StagedFile, ReplaceFailure> StagedFile::write(
    int folder, std::string name, std::span<const std::uint8_t> bytes) {
  const auto failed = common::fail(ReplaceFailure::staging_failed);
  if (!is_single_component(name)) {
    return failed;
  }
  UniqueFd file(retry_openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             kOwnerOnlyFileMode));
  if (!file) {
    return failed;
  }
  // From here on the file is ours: every way out removes it unless it is committed.
  StagedFile staged(folder, std::move(name));
  // The umask may have taken bits from the mode asked for at creation.
  if (::fchmod(file.get(), kOwnerOnlyFileMode) != 0 || !write_all(file.get(), bytes) ||
      ::fsync(file.get()) != 0) {
    return failed;
  }
  // A close can be the first to report a failed write-back.
  if (::close(file.release()) != 0) {
    return failed;
  }
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)), name_(std::move(other.name_)) {}

StagedFile::~StagedFile() {
  discard();
}

void StagedFile::discard() {
  if (folder_ >= 0) {
    // Nothing more can be done about a failure here; the file has a name no later write reuses.
    (void)::unlinkat(folder_, name_.c_str(), 0);
    folder_ = -1;
  }
}

common::Expected<void, ReplaceFailure> StagedFile::commit(std::string_view target) && {
  const std::string target_name(target);
  if (folder_ < 0 || !is_single_component(target_name) ||
      ::renameat(folder_, name_.c_str(), folder_, target_name.c_str()) != 0) {
    discard();
    return common::fail(ReplaceFailure::rename_failed);
  }
  const int folder = std::exchange(folder_, -1);
  // Without this the rename itself may not survive a crash.
  if (::fsync(folder) != 0) {
    return common::fail(ReplaceFailure::folder_sync_failed);
  }
  return {};
}

common::Expected<void, ReplaceFailure> replace_file(int folder, std::string temporary,
                                                    std::string_view target,
                                                    std::span<const std::uint8_t> bytes) {
  auto staged = StagedFile::write(folder, std::move(temporary), bytes);
  if (!staged) {
    return common::fail(staged.error());
  }
  return std::move(*staged).commit(target);
}

}  // namespace platform::files
