// Verified no-follow opening: the directory walk, the file checks, the volume allow-list, bounded
// reads.
#include "platform/files/verified_open.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace platform::files {

namespace {

// Local file systems a verified file may live on. Everything else, in particular NFS, SMB, FUSE,
// ISO 9660 and the kernel's pseudo file systems, is refused.
constexpr unsigned long kLocalVolumeTypes[] = {
    EXT4_SUPER_MAGIC,  // ext2, ext3 and ext4 share it
    XFS_SUPER_MAGIC,       BTRFS_SUPER_MAGIC, TMPFS_MAGIC,       RAMFS_MAGIC,
    OVERLAYFS_SUPER_MAGIC, F2FS_SUPER_MAGIC,  MSDOS_SUPER_MAGIC, EXFAT_SUPER_MAGIC,
};

OpenFailure failure_of(int error) {
  return error == ENOENT ? OpenFailure::missing : OpenFailure::refused;
}

// openat that retries when a signal interrupts it.
int open_at(int parent, const std::string& name, int flags) {
  int fd;
  do {
    fd = ::openat(parent, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

common::Expected<UniqueFd, OpenFailure> checked_directory(UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !is_local_volume(fd.get())) {
    return common::fail(OpenFailure::refused);
  }
  return fd;
}

}  // namespace

bool is_local_volume(int fd) {
  struct statfs info {};
  int rc;
  do {
    rc = ::fstatfs(fd, &info);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return false;
  }
  return is_local_volume_type(static_cast<unsigned long>(info.f_type));
}

bool is_local_volume_type(unsigned long type) {
  return std::find(std::begin(kLocalVolumeTypes), std::end(kLocalVolumeTypes), type) !=
         std::end(kLocalVolumeTypes);
}

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

common::Expected<UniqueFd, OpenFailure> open_verified_directory(int parent, std::string_view name) {
  if (!is_single_component(name)) {
    return common::fail(OpenFailure::refused);
  }
  // O_NOFOLLOW with O_DIRECTORY fails on a symbolic link (ELOOP) and on anything that is not a
  // directory (ENOTDIR): both are refusals, only a name that is not there is missing.
  UniqueFd fd(open_at(parent, std::string(name), kDirectoryFlags));
  if (!fd) {
    return common::fail(failure_of(errno));
  }
  return checked_directory(std::move(fd));
}

common::Expected<DirectoryChain, OpenFailure> DirectoryChain::open(std::string_view absolute_path) {
  if (absolute_path.empty() || absolute_path.front() != '/') {
    return common::fail(OpenFailure::refused);
  }
  DirectoryChain chain;
  UniqueFd root(open_at(AT_FDCWD, "/", kDirectoryFlags));
  if (!root) {
    return common::fail(OpenFailure::refused);
  }
  auto checked_root = checked_directory(std::move(root));
  if (!checked_root) {
    return common::fail(checked_root.error());
  }
  chain.held_.push_back(std::move(*checked_root));

  std::string_view rest = absolute_path.substr(1);
  if (!rest.empty() && rest.front() == '/') {
    // "//" has a meaning of its own on some systems; it is never a plain path here.
    return common::fail(OpenFailure::refused);
  }
  if (!rest.empty() && rest.back() == '/') {
    rest.remove_suffix(1);
  }
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (auto step = chain.descend(name); !step) {
      return common::fail(step.error());
    }
    if (slash == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(slash + 1);
    if (rest.empty()) {
      // The path ended in "//": an empty last component.
      return common::fail(OpenFailure::refused);
    }
  }
  return chain;
}

common::Expected<void, OpenFailure> DirectoryChain::descend(std::string_view name) {
  auto next = open_verified_directory(innermost(), name);
  if (!next) {
    return common::fail(next.error());
  }
  held_.push_back(std::move(*next));
  return {};
}

common::Expected<VerifiedFile, OpenFailure> open_verified_file(int directory, std::string_view name,
                                                               LinkRule links) {
  if (!is_single_component(name)) {
    return common::fail(OpenFailure::refused);
  }
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes nothing
  // for the regular files that pass the checks below.
  UniqueFd fd(open_at(directory, std::string(name),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    return common::fail(failure_of(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (links == LinkRule::single_name && st.st_nlink != 1) || st.st_size < 0 ||
      !is_local_volume(fd.get())) {
    return common::fail(OpenFailure::refused);
  }
  return VerifiedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

common::Expected<std::vector<std::uint8_t>, ReadFailure> read_exactly(int fd, std::uint64_t size,
                                                                      std::size_t max_read) {
  if (max_read == 0) {
    return common::fail(ReadFailure::io_error);
  }
  // The buffer grows one read at a time, so each piece is zeroed while it is still in cache just
  // before the read overwrites it, instead of in one extra pass over the whole file.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  while (bytes.size() < size) {
    const std::size_t done = bytes.size();
    const std::size_t want = std::min<std::size_t>(max_read, static_cast<std::size_t>(size) - done);
    bytes.resize(done + want);
    const ssize_t got = ::read(fd, bytes.data() + done, want);
    if (got < 0) {
      if (errno == EINTR) {
        bytes.resize(done);
        continue;
      }
      return common::fail(ReadFailure::io_error);
    }
    if (got == 0) {
      return common::fail(ReadFailure::short_read);
    }
    bytes.resize(done + static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace platform::files
