// Semantic versions: the strict syntax and the updater's order.
#include "updater/semantic_version.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace client::updater {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// False for an empty string, so an empty numeric part or identifier never counts as numeric.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// ASCII only: letters, digits and "-".
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric part: digits, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
  // "0" passes, while "01" and "" are refused.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit fits exactly when value <= (max - digit) / 10. So "18446744073709551615"
    // parses, and "18446744073709551616" is refused at its last digit.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Always returns at least one part: "" gives {""}, and "1..2" gives {"1", "", "2"}. Callers rely
// on these empty parts to refuse empty identifiers.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    s.remove_prefix(at + 1);
  }
}

// Dot-separated identifiers, none empty; `pre_release` forbids leading zeros in numeric ones.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (std::string_view id : split(s, '.')) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return std::nullopt;
    }
    // Only pre-release identifiers are refused for a leading zero. Build identifiers such as "007"
    // pass.
    if (pre_release && all_digits(id) && id.size() > 1 && id.front() == '0') {
      return std::nullopt;
    }
    out.emplace_back(id);
  }
  return out;
}

// Needs only operator<; it returns -1, 0 or 1.
template <class T>
int three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Digit strings by value, at any length.
int compare_numeric(std::string_view a, std::string_view b) {
  // Leading zeros are stripped, and the min clamps npos so that "000" becomes empty. Then the
  // longer digit string is the larger, and equal lengths compare bytewise, which for digits is by
  // value: "007" equals "7", and "10" is above "9".
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) {
    return three_way(a.size(), b.size());
  }
  return three_way(a, b);
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t common_size = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common_size; ++i) {
    const bool a_numeric = all_digits(a[i]);
    const bool b_numeric = all_digits(b[i]);
    int order = 0;
    if (a_numeric && b_numeric) {
      order = compare_numeric(a[i], b[i]);
    } else if (a_numeric != b_numeric) {
      // A numeric identifier ranks below an alphanumeric one, whatever the values.
      order = a_numeric ? -1 : 1;
    } else {
      order = three_way(a[i], b[i]);
    }
    if (order != 0) {
      return order;
    }
  }
  // When all shared identifiers are level, the shorter list ranks below: "rc" is below "rc.1". Two
  // empty lists are level.
  return three_way(a.size(), b.size());
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  // The build is split off first at the first "+", so a "-" inside it is not taken for the
  // pre-release: "1.0.0-rc+b-1" has pre-release "rc" and build "b-1". A second "+" lands in the
  // build identifiers and is refused there.
  const std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) {
      return std::nullopt;
    }
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // Only the first "-" separates, so "1.0.0-rc-1" has the single pre-release identifier "rc-1".
  const std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) {
      return std::nullopt;
    }
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const std::vector<std::string_view> core = split(text, '.');
  if (core.size() != 3) {
    return std::nullopt;
  }
  const auto major = numeric_part(core[0]);
  const auto minor = numeric_part(core[1]);
  const auto patch = numeric_part(core[2]);
  if (!major || !minor || !patch) {
    return std::nullopt;
  }
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (const int core =
          three_way(std::tie(a.major, a.minor, a.patch), std::tie(b.major, b.minor, b.patch));
      core != 0) {
    return core;
  }
  // Only one side has a pre-release, and the side without one ranks above.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? 1 : -1;
  }
  if (const int pre = compare_identifiers(a.pre_release, b.pre_release); pre != 0) {
    return pre;
  }
  // Build metadata ranks opposite to pre-release: a version without it ranks below the same
  // version with it.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? -1 : 1;
  }
  return compare_identifiers(a.build, b.build);
}

}  // namespace client::updater
