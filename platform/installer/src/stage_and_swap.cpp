// Staging an update package beside the install and swapping it in by rename.
#include "platform/installer/stage_and_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>

#include <array>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/held_folder.h"
#include "platform/files/unique_fd.h"
#include "platform/files/verified_open.h"
#include "update_archive.h"

namespace platform::installer {

namespace {

using files::UniqueFd;

constexpr std::string_view kVersionFile = "VERSION";
constexpr std::string_view kProgramFile = "dravik";
constexpr std::string_view kPreviousSuffix = ".previous";
constexpr std::string_view kStagingInfix = ".staging-";
constexpr int kStagingAttempts = 16;
constexpr mode_t kStagingMode = 0700;
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kExecutableMode = 0755;
constexpr mode_t kFileMode = 0644;
constexpr std::size_t kReadChunk = 64 * 1024;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int error_of(int rc) {
  return rc == 0 ? 0 : errno;
}

template <class Call>
int retry_on_interrupt(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

struct InstallPath {
  std::string parent;
  std::string name;
};

// "/a/b/install" or "/a/b/install/" -> "/a/b" and "install".
std::optional<InstallPath> split_install_path(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  if (path.empty() || path.front() != '/') {
    return std::nullopt;
  }
  const std::size_t slash = path.rfind('/');
  const std::string_view name = path.substr(slash + 1);
  if (!files::is_single_component(name)) {
    return std::nullopt;
  }
  return InstallPath{slash == 0 ? std::string("/") : std::string(path.substr(0, slash)),
                     std::string(name)};
}

UniqueFd open_directory(int parent, const std::string& name) {
  return UniqueFd(
      retry_on_interrupt([&] { return ::openat(parent, name.c_str(), kDirectoryFlags); }));
}

bool sync(int fd) {
  return retry_on_interrupt([&] { return ::fsync(fd); }) == 0;
}

// Removes `name` inside `parent` and everything under it. Links are removed, never followed; a
// folder on another file system than `device` (a mount point) is not entered, and the removal
// fails. Nothing there at all is success.
bool remove_tree(int parent, const std::string& name, dev_t device) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISDIR(st.st_mode)) {
    return ::unlinkat(parent, name.c_str(), 0) == 0;
  }
  if (st.st_dev != device) {
    return false;
  }
  UniqueFd folder = open_directory(parent, name);
  struct stat opened {};
  if (!folder || ::fstat(folder.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return false;
  }
  // The names are read first and removed after, so the listing never runs over a changing folder.
  std::vector<std::string> children;
  {
    const int listing_fd = ::dup(folder.get());
    if (listing_fd < 0) {
      return false;
    }
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      ::close(listing_fd);
      return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view child = entry->d_name;
      if (child != "." && child != "..") {
        children.emplace_back(child);
      }
      errno = 0;
    }
    const bool listed = errno == 0;
    ::closedir(listing);
    if (!listed) {
      return false;
    }
  }
  for (const std::string& child : children) {
    if (!remove_tree(folder.get(), child, device)) {
      return false;
    }
  }
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// Modes are set with fchmod after creating: the umask would mask what openat and mkdirat ask for.
bool stage_file(int folder, const std::string& name, const ArchiveEntry& entry) {
  const UniqueFd file(retry_on_interrupt([&] {
    return ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  }));
  return file && platform::files::write_all(file.get(), entry.data) &&
         ::fchmod(file.get(), entry.executable ? kExecutableMode : kFileMode) == 0 &&
         sync(file.get());
}

UniqueFd stage_directory(int folder, const std::string& name) {
  if (::mkdirat(folder, name.c_str(), kStagingMode) != 0) {
    return {};
  }
  UniqueFd created = open_directory(folder, name);
  if (!created || ::fchmod(created.get(), kDirectoryMode) != 0) {
    return {};
  }
  return created;
}

// Writes every member below the staging folder, each one relative to its parent's held folder,
// and syncs every folder once all of its members are in.
bool stage_entries(int staging, const std::vector<ArchiveEntry>& entries) {
  std::map<std::string, UniqueFd, std::less<>> folders;
  for (const ArchiveEntry& entry : entries) {
    const std::size_t slash = entry.path.rfind('/');
    int parent = staging;
    if (slash != std::string::npos) {
      // The reader has checked that the parent came earlier as a directory.
      const auto held = folders.find(std::string_view(entry.path).substr(0, slash));
      if (held == folders.end()) {
        return false;
      }
      parent = held->second.get();
    }
    const std::string name = entry.path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (entry.directory) {
      UniqueFd created = stage_directory(parent, name);
      if (!created) {
        return false;
      }
      folders.emplace(entry.path, std::move(created));
    } else if (!stage_file(parent, name, entry)) {
      return false;
    }
  }
  for (const auto& [path, folder] : folders) {
    if (!sync(folder.get())) {
      return false;
    }
  }
  return sync(staging);
}

// A regular "dravik", and a "VERSION" that names exactly the expected version.
bool holds_expected_contents(int staging, std::string_view expected_version) {
  if (!files::open_verified_file(staging, kProgramFile)) {
    return false;
  }
  auto version = files::open_verified_file(staging, kVersionFile);
  if (!version || version->size > expected_version.size() + 1) {
    return false;
  }
  auto text = files::read_exactly(version->fd.get(), version->size, kReadChunk);
  if (!text) {
    return false;
  }
  if (!text->empty() && text->back() == '\n') {
    text->pop_back();
  }
  return std::string_view(reinterpret_cast<const char*>(text->data()), text->size()) ==
         expected_version;
}

// ".NAME.staging-" and six random letters or digits.
std::optional<std::string> staging_name(const std::string& install_name) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 6> random{};
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
    return std::nullopt;
  }
  std::string name = "." + install_name + std::string(kStagingInfix);
  for (unsigned char byte : random) {
    name += kAlphabet[byte % kAlphabet.size()];
  }
  return name;
}

// Removes the staging folder on every way out until the swap has taken it.
class StagingGuard {
 public:
  StagingGuard(int parent, std::string name, dev_t device)
      : parent_(parent), name_(std::move(name)), device_(device) {}
  ~StagingGuard() {
    if (armed_) {
      (void)remove_tree(parent_, name_, device_);
    }
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;

  void release() { armed_ = false; }

 private:
  int parent_;
  std::string name_;
  dev_t device_;
  bool armed_ = true;
};

}  // namespace

InstallerCalls system_installer_calls() {
  return InstallerCalls{
      [](int directory, const char* name, mode_t mode) {
        return error_of(::mkdirat(directory, name, mode));
      },
      [](int directory, const char* first, const char* second) {
        return error_of(::renameat2(directory, first, directory, second, RENAME_EXCHANGE));
      },
      [](int directory, const char* from, const char* to) {
        return error_of(::renameat(directory, from, directory, to));
      },
  };
}

common::Expected<void, InstallFailure> stage_and_swap(std::string_view install_dir,
                                                      std::span<const std::uint8_t> archive,
                                                      std::string_view expected_version,
                                                      const InstallerCalls& calls) {
  using common::fail;

  // 1. An installed package, reached without links.
  const auto path = split_install_path(install_dir);
  if (!path) {
    return fail(InstallFailure::not_installed);
  }
  auto chain = files::DirectoryChain::open(path->parent);
  if (!chain) {
    return fail(InstallFailure::not_installed);
  }
  const int parent = chain->innermost();
  const auto install = files::open_verified_directory(parent, path->name);
  struct stat install_status {};
  struct stat parent_status {};
  if (!install || !files::open_verified_file(install->get(), kVersionFile) ||
      ::fstat(install->get(), &install_status) != 0 || ::fstat(parent, &parent_status) != 0) {
    return fail(InstallFailure::not_installed);
  }

  // 2. The whole archive is checked before the first byte of it is written.
  const auto entries = read_update_archive(archive);
  if (!entries) {
    return fail(InstallFailure::malformed_archive);
  }
  std::optional<std::string> staging;
  for (int attempt = 0; attempt < kStagingAttempts && !staging; ++attempt) {
    auto candidate = staging_name(path->name);
    if (!candidate) {
      break;
    }
    const int error = calls.make_directory(parent, candidate->c_str(), kStagingMode);
    if (error == 0) {
      staging = std::move(candidate);
    } else if (error != EEXIST) {
      break;
    }
  }
  if (!staging) {
    return fail(InstallFailure::staging_failed);
  }
  StagingGuard guard(parent, *staging, parent_status.st_dev);
  const UniqueFd staged = open_directory(parent, *staging);
  if (!staged || ::fchmod(staged.get(), kStagingMode) != 0 ||
      !stage_entries(staged.get(), *entries)) {
    return fail(InstallFailure::staging_failed);
  }

  // 3. What was unpacked is the package that was offered.
  if (!holds_expected_contents(staged.get(), expected_version)) {
    return fail(InstallFailure::unexpected_contents);
  }

  // 4. The swap.
  const std::string previous = path->name + std::string(kPreviousSuffix);
  if (!remove_tree(parent, previous, parent_status.st_dev) ||
      ::fchmod(staged.get(), install_status.st_mode & 07777) != 0) {
    return fail(InstallFailure::swap_failed);
  }
  const int exchanged = calls.exchange(parent, staging->c_str(), path->name.c_str());
  if (exchanged == 0) {
    guard.release();
    // The new version is in place whatever happens now. Should this rename fail, the old install
    // stays whole under the staging name.
    (void)calls.rename(parent, staging->c_str(), previous.c_str());
  } else if (exchanged == EINVAL) {
    // The file system cannot exchange: two renames, with a short moment without an install.
    if (calls.rename(parent, path->name.c_str(), previous.c_str()) != 0) {
      return fail(InstallFailure::swap_failed);
    }
    if (calls.rename(parent, staging->c_str(), path->name.c_str()) != 0) {
      (void)calls.rename(parent, previous.c_str(), path->name.c_str());
      return fail(InstallFailure::swap_failed);
    }
    guard.release();
  } else {
    return fail(InstallFailure::swap_failed);
  }
  // The renames are done and in effect; a failing sync cannot undo them, so it changes no answer.
  (void)sync(parent);
  return {};
}

}  // namespace platform::installer
