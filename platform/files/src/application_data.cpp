// The XDG data home and the application data folder.
#include "platform/files/application_data.h"

#include <cstdlib>

#include "platform/files/verified_open.h"

namespace platform::files {

// An empty or relative XDG_DATA_HOME falls through to HOME, which must itself start with "/"; HOME
// "/home/u/" gets no second slash and gives "/home/u/.local/share".
std::optional<std::string> data_home_directory() {
  std::string base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
      return std::nullopt;
    }
    base = std::string(home);
    if (base.back() != '/') {
      base.push_back('/');
    }
    base.append(".local/share");
  }
  // The loop stops at one character, so a data home of "/" stays "/" rather than becoming empty.
  while (base.size() > 1 && base.back() == '/') {
    base.pop_back();
  }
  return base;
}

std::optional<std::string> application_data_directory(std::string_view identifier) {
  if (!is_single_component(identifier)) {
    return std::nullopt;
  }
  std::optional<std::string> base = data_home_directory();
  if (!base) {
    return std::nullopt;
  }
  // Only a data home of "/" still ends in a slash here, so it gives "/" followed directly by the
  // identifier.
  if (base->back() != '/') {
    base->push_back('/');
  }
  base->append(identifier);
  return base;
}

}  // namespace platform::files
