// Folders held open by descriptor, and the safe replacement of a file inside one: everything below
// a held folder is reached through its descriptor, never through a link, and a file is replaced
// only by renaming a complete, flushed, owner-only temporary file over it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/files/unique_fd.h"

namespace platform::files {

// Owner-only modes of what these helpers create.
inline constexpr unsigned kOwnerOnlyFolderMode = 0700;
inline constexpr unsigned kOwnerOnlyFileMode = 0600;

enum class FolderFailure {
  missing,      // not there, and not to be created
  refused,      // a link, not a folder, an unusable name, or it could not be opened
  not_created,  // it was missing and creating it failed
};

// Opens an absolute folder path. The path is the user's own choice (a data folder, say), so links
// on its way and at its end are followed. With `create`, a missing folder is made first together
// with its missing parents, each owner-only.
common::Expected<UniqueFd, FolderFailure> open_folder_path(std::string_view absolute_path,
                                                           bool create);

// Opens the folder `name` inside the held folder `parent` as itself: a link (to a folder or not)
// or any other kind of entry is refused. With `create`, a missing folder is made first
// (owner-only).
common::Expected<UniqueFd, FolderFailure> open_subfolder(int parent, std::string_view name,
                                                         bool create);

enum class FileFailure {
  missing,      // no entry of that name
  link,         // the entry is a symbolic link
  not_regular,  // the entry is a folder, a FIFO, a socket or a device
  failed,       // opening it or reading its attributes failed otherwise
};

// An open regular file and its attributes as they were when it was opened.
struct RegularFile {
  UniqueFd fd;
  struct stat attributes {};
};

// Opens the entry `name` of the held folder `folder` for reading as itself: a link is not
// followed, and opening never blocks (a FIFO would otherwise wait for a writer); then only a
// regular file is taken.
common::Expected<RegularFile, FileFailure> open_regular_file(int folder, std::string_view name);

// Reads from fd's position until the end of the file or until `limit` bytes were read, whichever
// comes first; a caller that must tell "longer than limit" asks for one byte more.
common::Expected<std::vector<std::uint8_t>, FileFailure> read_up_to(int fd, std::size_t limit);

// Writes every byte, going on after short writes (a write that crosses a file-size limit writes
// part and only the next one fails). False on the first failing write.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

enum class ReplaceFailure {
  staging_failed,      // creating, writing, flushing or closing the temporary file failed
  rename_failed,       // the rename over the target failed
  folder_sync_failed,  // the rename happened, but flushing the folder failed
};

// A new file in a held folder that takes the place of a target only when committed. Until then,
// dropping it removes it, so a failure anywhere after its creation leaves no temporary behind and
// the target as it was.
class StagedFile {
 public:
  // Creates `name` in `folder` exclusively without following a link, owner-only whatever the
  // umask, writes all of `bytes`, flushes them to disk and closes the file with a checked close.
  // `folder` must stay open for as long as the staged file lives.
  static common::Expected<StagedFile, ReplaceFailure> write(int folder, std::string name,
                                                            std::span<const std::uint8_t> bytes);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  ~StagedFile();

  const std::string& name() const { return name_; }

  // Renames the file over `target` in the same folder, then flushes the folder so that the new
  // name survives a crash. After folder_sync_failed the target already holds the new bytes.
  common::Expected<void, ReplaceFailure> commit(std::string_view target) &&;

 private:
  StagedFile(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  void discard();

  int folder_ = -1;  // -1 once committed or moved from
  std::string name_;
};

// Stages the bytes under `temporary` and commits them over `target`, both in `folder`.
common::Expected<void, ReplaceFailure> replace_file(int folder, std::string temporary,
                                                    std::string_view target,
                                                    std::span<const std::uint8_t> bytes);

}  // namespace platform::files
