// The ustar reader of update packages: header fields, checksums, names and bounds.
#include "update_archive.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

namespace platform::installer {

namespace {

constexpr std::size_t kBlockSize = 512;

// The ustar header fields this reader looks at: offset and length within the 512-byte block.
struct Field {
  std::size_t offset;
  std::size_t size;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kSize{124, 12};
constexpr Field kChecksum{148, 8};
constexpr std::size_t kTypeOffset = 156;
constexpr Field kMagic{257, 8};  // "ustar\0" then the version "00"
constexpr Field kPrefix{345, 155};

constexpr std::array<char, 8> kUstarMagic = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};
constexpr char kRegularType = '0';
constexpr char kOldRegularType = '\0';
constexpr char kDirectoryType = '5';

using Block = std::span<const std::uint8_t>;

Block field_bytes(Block header, Field field) {
  return header.subspan(field.offset, field.size);
}

// A text field: its bytes up to the first NUL, or all of them.
std::string_view field_text(Block header, Field field) {
  const Block bytes = field_bytes(header, field);
  const auto end = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return {reinterpret_cast<const char*>(bytes.data()),
          static_cast<std::size_t>(end - bytes.begin())};
}

// A numeric field: optional leading spaces, at least one octal digit, then only NULs and spaces.
// The base-256 form (first byte with its high bit set) is not octal and is refused.
std::optional<std::uint64_t> octal_field(Block header, Field field) {
  const Block bytes = field_bytes(header, field);
  std::size_t i = 0;
  while (i < bytes.size() && bytes[i] == ' ') {
    ++i;
  }
  std::uint64_t value = 0;
  std::size_t digits = 0;
  // Twelve octal digits at most: 36 bits, far from overflowing.
  for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '7'; ++i, ++digits) {
    value = value * 8 + (bytes[i] - '0');
  }
  if (digits == 0) {
    return std::nullopt;
  }
  for (; i < bytes.size(); ++i) {
    if (bytes[i] != ' ' && bytes[i] != 0) {
      return std::nullopt;
    }
  }
  return value;
}

// The sum of the header's bytes, counting the checksum field itself as eight spaces.
std::uint64_t header_checksum(Block header) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    const bool in_checksum = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.size;
    sum += in_checksum ? std::uint64_t{' '} : header[i];
  }
  return sum;
}

bool all_zero(Block bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

// Relative, with plain components only: nothing that could climb out of the staging folder or
// name it twice.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty() || std::any_of(path.begin(), path.end(), is_control)) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(start, slash - start);
    if (component.empty() || component == "." || component == "..") {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

}  // namespace

std::optional<std::vector<ArchiveEntry>> read_update_archive(
    std::span<const std::uint8_t> archive) {
  if (archive.size() % kBlockSize != 0) {
    return std::nullopt;
  }
  std::vector<ArchiveEntry> entries;
  std::set<std::string, std::less<>> names;
  std::set<std::string, std::less<>> directories;
  std::size_t offset = 0;
  while (true) {
    if (archive.size() - offset < kBlockSize) {
      return std::nullopt;  // ended without its end-of-archive blocks
    }
    const Block header = archive.subspan(offset, kBlockSize);
    if (all_zero(header)) {
      // The end: two zero blocks at least, and zeros only to the end.
      const Block rest = archive.subspan(offset);
      if (rest.size() < 2 * kBlockSize || !all_zero(rest)) {
        return std::nullopt;
      }
      return entries;
    }

    const auto checksum = octal_field(header, kChecksum);
    if (!checksum || *checksum != header_checksum(header)) {
      return std::nullopt;
    }
    const Block magic = field_bytes(header, kMagic);
    if (!std::equal(magic.begin(), magic.end(), kUstarMagic.begin(), kUstarMagic.end())) {
      return std::nullopt;
    }
    const char type = static_cast<char>(header[kTypeOffset]);
    const bool directory = type == kDirectoryType;
    if (!directory && type != kRegularType && type != kOldRegularType) {
      return std::nullopt;
    }
    const auto mode = octal_field(header, kMode);
    const auto size = octal_field(header, kSize);
    if (!mode || !size || (directory && *size != 0)) {
      return std::nullopt;
    }

    const std::string_view prefix = field_text(header, kPrefix);
    std::string path(prefix);
    if (!prefix.empty()) {
      path += '/';
    }
    path += field_text(header, kName);
    if (directory && !path.empty() && path.back() == '/') {
      path.pop_back();
    }
    if (!is_plain_relative_path(path) || names.contains(path)) {
      return std::nullopt;
    }
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && !directories.contains(path.substr(0, slash))) {
      return std::nullopt;
    }

    // The data must lie within the archive before a byte of it is taken. What is left after the
    // header is a whole number of blocks, so the padding to the next block lies within it too.
    const std::size_t data_offset = offset + kBlockSize;
    if (*size > archive.size() - data_offset) {
      return std::nullopt;
    }
    const std::size_t data_size = static_cast<std::size_t>(*size);
    const std::size_t padded = (data_size + kBlockSize - 1) / kBlockSize * kBlockSize;

    names.insert(path);
    if (directory) {
      directories.insert(path);
    }
    entries.push_back(ArchiveEntry{std::move(path), directory, (*mode & 0111) != 0,
                                   archive.subspan(data_offset, data_size)});
    offset = data_offset + padded;
  }
}

}  // namespace platform::installer
