// Installing an update package: the archive is unpacked into a staging folder beside the install
// and swapped in by rename, keeping the replaced install as "NAME.previous".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace platform::installer {

// Why nothing was installed. Whatever the reason, the install folder is as it was.
enum class InstallFailure {
  // The install folder is not an installed package: missing, reached through a link, not on a
  // local volume, or without a regular "VERSION" file (a development build folder has none).
  not_installed,
  // The archive breaks a rule of the package format.
  malformed_archive,
  // The unpacked tree has no regular file "dravik", or its "VERSION" is not the expected one.
  unexpected_contents,
  // The staging folder could not be created or written.
  staging_failed,
  // The swap itself failed: the older "NAME.previous" could not be removed, or the renames were
  // refused.
  swap_failed,
};

// The file-system calls that decide the outcome and that tests must be able to fail (they run as
// root, where mode bits stop nothing). Each answers 0 or the errno value of its failure. All names
// are single components inside the one open folder `directory`.
struct InstallerCalls {
  // mkdirat: the staging folder.
  std::function<int(int directory, const char* name, mode_t mode)> make_directory;
  // renameat2 with RENAME_EXCHANGE: the two names swap their objects.
  std::function<int(int directory, const char* first, const char* second)> exchange;
  // renameat.
  std::function<int(int directory, const char* from, const char* to)> rename;
};

// The real calls.
InstallerCalls system_installer_calls();

// Installs `archive` (an update package) into the folder `install_dir` (an absolute path without
// links), in this order:
// 1. The install folder must already hold a regular "VERSION" file.
// 2. The archive is checked whole, then unpacked into a new folder ".NAME.staging-XXXXXX" beside
//    it (mode 0700 while it fills; folders 0755, files 0755 when archived with an execute bit and
//    0644 otherwise; each created without following links and synced).
// 3. The unpacked tree must hold a regular file "dravik" and a "VERSION" whose text, without its
//    final line feed, equals `expected_version` byte for byte.
// 4. An older "NAME.previous" is removed (never following links, never crossing into another file
//    system), the staging folder takes the install folder's mode, and the two are exchanged; the
//    old install then moves to "NAME.previous". Where the file system cannot exchange (EINVAL),
//    the install moves to "NAME.previous" and the staging folder takes its name, the first move
//    undone if the second fails. The parent folder is synced.
// Any failure before the swap removes the staging folder and leaves the install untouched.
common::Expected<void, InstallFailure> stage_and_swap(
    std::string_view install_dir, std::span<const std::uint8_t> archive,
    std::string_view expected_version, const InstallerCalls& calls = system_installer_calls());

}  // namespace platform::installer
