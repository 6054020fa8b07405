// Semantic versions (SemVer 2.0 syntax) and the order in which the updater compares them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace client::updater {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-" and after "+"; empty when absent.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;
};

// Strict SemVer 2.0 syntax: three numeric parts without leading zeros (each at most 2^64 - 1),
// then optionally "-" and pre-release identifiers (letters, digits and "-"; a numeric one without
// leading zeros), then optionally "+" and build identifiers (letters, digits and "-"). No "v", no
// blanks. Anything else is empty.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Negative, zero or positive as `a` ranks below, level with or above `b`:
// - the numeric triple first;
// - then pre-release: a version without one ranks above the same triple with one; identifiers
//   compare in turn, numeric ones by value and below alphanumeric ones, alphanumeric ones by
//   their ASCII bytes, and a shorter list that is a prefix of the other ranks below it;
// - then build metadata, which SemVer itself ignores: none ranks below some, and identifiers
//   compare like pre-release ones (a numeric build identifier may carry leading zeros, which do
//   not count).
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace client::updater
