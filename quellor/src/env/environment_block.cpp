// Snapshotting the process environment and finding one variable in it.
#include "env/environment_block.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace quellor {
namespace {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
      ++at;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t smallest = 0;
    if ((lead & 0xe0) == 0xc0) {
      length = 2;
      code = lead & 0x1f;
      smallest = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      length = 3;
      code = lead & 0x0f;
      smallest = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      length = 4;
      code = lead & 0x07;
      smallest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - at < length) {
      return false;
    }
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3f);
    }
    if (code < smallest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    at += length;
  }
  return true;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

EnvironmentBlock snapshot_environment() {
  EnvironmentBlock block;
  if (environ == nullptr) {
    return block;
  }
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry, std::strlen(*entry));
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    block.push_back({std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
  }
  return block;
}

std::optional<EnvVariable> find_env_variable(const EnvironmentBlock& environment,
                                             std::string_view wanted) {
  for (const EnvVariable& entry : environment) {
    if (!is_valid_utf8(entry.name) || !is_valid_utf8(entry.value)) {
      continue;
    }
    if (equals_ignoring_ascii_case(entry.name, wanted)) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace quellor
