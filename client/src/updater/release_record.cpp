// Reading the stable channel's release record.
#include "updater/release_record.h"

#include <algorithm>

#include "common/json_reader.h"
#include "common/parsed_url.h"

namespace client::updater {

namespace {

using common::JsonValue;

// Absent, null or a string.
bool optional_text(const JsonValue& record, std::string_view key,
                   std::optional<std::string>* out = nullptr) {
  // Writes to `out` only when the value is a string. Absent and null leave `out` untouched and
  // count as valid; a number, boolean, array or object makes it false. With no `out`, the call
  // only checks the type, as it does for pub_date.
  const JsonValue* value = record.find(key);
  if (value == nullptr || value->is_null()) {
    return true;
  }
  const std::string* text = value->as_string();
  if (text != nullptr && out != nullptr) {
    *out = *text;
  }
  return text != nullptr;
}

// The entry's url and signature, when both are strings.
bool take_entry(const JsonValue& entry, ReleaseOffer& offer) {
  // Both fields are checked before either is written, so a refused entry leaves the offer as it
  // was.
  const JsonValue* url = entry.find("url");
  const JsonValue* signature = entry.find("signature");
  if (url == nullptr || signature == nullptr || url->as_string() == nullptr ||
      signature->as_string() == nullptr) {
    return false;
  }
  offer.url = *url->as_string();
  offer.signature = *signature->as_string();
  return true;
}

// When `platforms` is present, the top-level url and signature are never used, even if no platform
// key matches. A present entry that is unusable is skipped and the next key is tried.
bool package_entry(const JsonValue& record, ReleaseOffer& offer) {
  const JsonValue* platforms = record.find("platforms");
  if (platforms == nullptr) {
    return take_entry(record, offer);
  }
  if (platforms->as_object() == nullptr) {
    return false;
  }
  for (std::string_view key : kPlatformKeys) {
    const JsonValue* entry = platforms->find(key);
    if (entry != nullptr && entry->as_object() != nullptr && take_entry(*entry, offer)) {
      return true;
    }
  }
  return false;
}

// The scheme is compared exactly as the parser returns it, and a URL without a host is refused.
bool is_download_url(std::string_view text) {
  const auto url = common::ParsedUrl::parse(text);
  return url && (url->scheme() == "https" || url->scheme() == "http") && url->has_host();
}

}  // namespace

std::optional<ReleaseOffer> read_release_record(std::string_view body) {
  const auto record = common::parse_json(body, common::JsonMode::service_answer);
  if (!record || record->as_object() == nullptr) {
    return std::nullopt;
  }
  const JsonValue* version = record->find("version");
  if (version == nullptr || version->as_string() == nullptr) {
    return std::nullopt;
  }
  ReleaseOffer offer;
  std::string_view text = *version->as_string();
  // Every leading "v" is stripped, so "vv1.2.3" becomes "1.2.3". For "vvv", find_first_not_of
  // gives npos, the min clamps it to the size, and the empty text then fails to parse.
  text.remove_prefix(std::min(text.find_first_not_of('v'), text.size()));
  auto semantic = parse_semantic_version(text);
  if (!semantic) {
    return std::nullopt;
  }
  offer.version = std::string(text);
  offer.semantic = std::move(*semantic);
  // The URL is checked only after an entry is chosen. A bad URL in the first matching platform
  // entry refuses the whole record and does not fall back to the next key.
  if (!optional_text(*record, "notes", &offer.notes) || !optional_text(*record, "pub_date") ||
      !package_entry(*record, offer) || !is_download_url(offer.url)) {
    return std::nullopt;
  }
  return offer;
}

}  // namespace client::updater
