// Opening files and directories that are proven to be what they seem: reached from "/" through real
// directories that stay open, never through a link, on a local file system, single-named regular
// files read through the descriptor that was checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/files/unique_fd.h"

namespace platform::files {

// Why a verified open gave no descriptor.
enum class OpenFailure {
  // The object, or a directory on its way, does not exist.
  missing,
  // It exists but is not acceptable: a link, another kind of object, a second name, a file system
  // that is not local, an unusable name, or its attributes could not be read.
  refused,
};

// Why read_exactly gave no bytes.
enum class ReadFailure {
  // A read reported an error.
  io_error,
  // The file ended before the expected size.
  short_read,
};

// True when fd lies on a local file system: ext2/3/4, xfs, btrfs, tmpfs, ramfs, overlay, f2fs,
// or vfat/exfat (removable media). Network, FUSE, optical and pseudo file systems are refused, as
// is a descriptor whose file system cannot be told.
bool is_local_volume(int fd);

// The same decision for a file-system type as fstatfs reports it.
bool is_local_volume_type(unsigned long type);

// A name that may be looked up inside a held directory: not empty, not "." or "..", and without
// "/" or a NUL byte, so that one lookup moves exactly one level down.
bool is_single_component(std::string_view name);

// Opens the directory `name` inside the open directory `parent`, without following a link, and
// checks that it is a directory on a local volume.
common::Expected<UniqueFd, OpenFailure> open_verified_directory(int parent, std::string_view name);

// The directories from "/" down to a folder, every one held open (and checked by
// open_verified_directory) for as long as the chain lives, so that none of them can be swapped for
// a link between the walk and the use of the innermost one.
class DirectoryChain {
 public:
  // Walks an absolute path from "/" one component at a time. One trailing "/" is ignored; an empty
  // component, "." or ".." is refused.
  static common::Expected<DirectoryChain, OpenFailure> open(std::string_view absolute_path);

  // Opens `name` inside the innermost directory and holds it as the new innermost one.
  common::Expected<void, OpenFailure> descend(std::string_view name);

  int innermost() const { return held_.back().get(); }
  std::size_t depth() const { return held_.size(); }

 private:
  DirectoryChain() = default;
  std::vector<UniqueFd> held_;
};

// Whether a verified file must have exactly one name. A second hard link lets whoever can write
// that other name change the file, so the packs whose files are run or loaded as code require one
// name; other readers, which hash what they read, may allow any number.
enum class LinkRule : std::uint8_t { single_name, any_count };

// An open regular file (with exactly one name, unless its opener allowed more), and its size at
// the time it was checked.
struct VerifiedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens the file `name` inside the open directory `directory` for reading without following a
// link (and without blocking on a FIFO), then checks through the descriptor that it is a regular
// file on a local volume, with one link unless `links` allows more.
common::Expected<VerifiedFile, OpenFailure> open_verified_file(
    int directory, std::string_view name, LinkRule links = LinkRule::single_name);

// Reads exactly `size` bytes from the start of fd's current position, in reads of at most
// `max_read` bytes. A file that ends early is short_read; any further bytes are left unread.
common::Expected<std::vector<std::uint8_t>, ReadFailure> read_exactly(int fd, std::uint64_t size,
                                                                      std::size_t max_read);

}  // namespace platform::files
