// The reader of the update package: an uncompressed POSIX ustar archive of directories and regular
// files, checked whole before anything is written from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::installer {

// One member, in archive order. Every directory precedes the members inside it.
struct ArchiveEntry {
  // Relative, "/"-separated, without a trailing "/"; every component a plain name.
  std::string path;
  bool directory = false;
  // The archive gives the file some execute bit.
  bool executable = false;
  // The member's bytes, inside the archive that was read (empty for a directory).
  std::span<const std::uint8_t> data;
};

// The members of `archive`, or nothing when any rule is broken:
// - the length is a multiple of 512; every header carries the ustar magic "ustar\0" version "00"
//   and a checksum (octal, over the header with the checksum field as spaces) that matches;
// - type "0" (or NUL) is a regular file, "5" a directory (size 0); every other type refuses the
//   archive: links, devices, FIFOs, extended headers;
// - names (prefix "/" name) are relative, with no empty, "." or ".." component and no control
//   character; a directory's one trailing "/" is dropped; no name appears twice;
// - a member inside a directory comes after that directory's own member;
// - each member's data and its padding to 512 bytes lie within the archive;
// - the archive ends with at least two zero blocks, and nothing but zero bytes follows.
std::optional<std::vector<ArchiveEntry>> read_update_archive(std::span<const std::uint8_t> archive);

}  // namespace platform::installer
