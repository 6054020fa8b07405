// Snapshotting the process environment and finding one variable in it.
#include "env/environment_block.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/text_units.h"

// POSIX leaves declaring the process environment array to the program; it is a null-terminated
// list of "name=value" strings.
extern char** environ;

namespace quellor {
namespace {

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
    // The split is at the first "=", so "A=b=c" gives name "A" and value "b=c", and "=x" keeps an
    // empty name.
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    // Copies are taken, and duplicates and environment order are kept, so later changes to the
    // process environment never reach the block.
    block.push_back({std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))});
  }
  return block;
}

std::optional<EnvVariable> find_env_variable(const EnvironmentBlock& environment,
                                             std::string_view wanted) {
  for (const EnvVariable& entry : environment) {
    // An invalid entry is skipped even when its name matches, so a later valid spelling such as
    // HTTP_PROXY can still be found.
    if (!common::is_valid_utf8(entry.name) || !common::is_valid_utf8(entry.value)) {
      continue;
    }
    if (equals_ignoring_ascii_case(entry.name, wanted)) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace quellor
