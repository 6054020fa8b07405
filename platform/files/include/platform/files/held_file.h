// A file inside a resource folder, reached from "/" through directories that all stay open while
// the file is in use, and read whole within a cap.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/files/unique_fd.h"
#include "platform/files/verified_open.h"

namespace platform::files {

// One verified file and the folders on its way from "/", all held open. The file is closed first,
// then the folders (members are destroyed in reverse order).
struct HeldFile {
  DirectoryChain folders;
  UniqueFd file;
};

// A component of a resource path: ASCII letters, digits, ".", "_" and "-" only, and neither
// empty, "." nor "..".
bool is_resource_component(std::string_view name);

// Opens `relative_path` ("/"-separated resource components) under the absolute folder
// `base_folder`: every folder on the way is opened without following links, checked to be a
// directory on a local file system and held; the file is opened by open_verified_file with
// `links`. A relative base, an empty component, "." or ".." anywhere is refused.
common::Expected<HeldFile, OpenFailure> open_held_file(std::string_view base_folder,
                                                       std::string_view relative_path,
                                                       LinkRule links = LinkRule::single_name);

// Why read_held_file gave no bytes.
enum class HeldReadFailure : std::uint8_t {
  refused,   // not a regular file, larger than the cap, or it changed size while it was read
  io_error,  // the metadata or a read failed
};

// The whole of a held file, read from its start through its descriptor, if it holds at most `cap`
// bytes by its metadata. The buffer is reserved at the metadata size and at most cap + 1 bytes
// are read; a file whose length differs from that size is refused.
common::Expected<std::vector<std::uint8_t>, HeldReadFailure> read_held_file(const HeldFile& file,
                                                                            std::uint64_t cap);

}  // namespace platform::files
