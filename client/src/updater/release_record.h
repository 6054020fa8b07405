// The release record that the stable channel serves, read into the offer it makes to this client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "updater/semantic_version.h"

namespace client::updater {

// The platform keys of this client's package entry, in the order they are tried: the system,
// the architecture and the installer kind recorded for the package ("tar"), then the first two
// alone.
inline constexpr std::string_view kPlatformKeys[] = {"linux-x86_64-tar", "linux-x86_64"};

// The release a record describes, with the package entry for this client.
struct ReleaseOffer {
  // The record's version text without its leading "v" characters: the text the page shows and
  // confirms.
  std::string version;
  SemanticVersion semantic;
  std::optional<std::string> notes;
  std::string url;        // an absolute http or https URL
  std::string signature;  // the Base64 text of the package's minisign signature file
};

// Reads the body of a 2xx channel answer as service-answer JSON (a repeated key keeps its last
// value): an object whose `version` is a string that is SemVer once its leading "v" characters
// are removed; `notes` and `pub_date` absent, null or strings; and either `platforms`, an object
// whose first member under kPlatformKeys that is an object with string `url` and `signature`
// gives the entry, or, without `platforms`, string `url` and `signature` at the top. The entry's
// `url` must parse as an absolute http or https URL. Other members are ignored. Empty when any of
// this does not hold.
std::optional<ReleaseOffer> read_release_record(std::string_view body);

}  // namespace client::updater
