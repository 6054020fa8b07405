// Fuzz target for the update channel's release record. An offer the reader makes keeps what the
// check and the install rely on: its version text is SemVer without a leading "v" and ranks level
// with its parsed form read again, its package entry is the record's own (the first fitting
// platform key, or the top level without platforms), and the download URL is absolute http(s).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_reader.h"
#include "common/parsed_url.h"
#include "updater/release_record.h"
#include "updater/semantic_version.h"
#include "fuzz_check.h"

namespace {

using common::JsonValue;

// The entry the offer must have come from.
const JsonValue* entry_of(const JsonValue& record) {
  const JsonValue* platforms = record.find("platforms");
  if (platforms == nullptr) {
    return &record;
  }
  for (std::string_view key : client::updater::kPlatformKeys) {
    const JsonValue* entry = platforms->find(key);
    if (entry != nullptr && entry->find_string("url") != nullptr &&
        entry->find_string("signature") != nullptr) {
      return entry;
    }
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto offer = client::updater::read_release_record(body);
  if (!offer) {
    return 0;
  }
  const auto record = common::parse_json(body, common::JsonMode::service_answer);
  check(record.has_value() && record->as_object() != nullptr);

  check(!offer->version.starts_with('v'));
  const std::string* version = record->find_string("version");
  check(version != nullptr && version->ends_with(offer->version));
  const auto reread = client::updater::parse_semantic_version(offer->version);
  check(reread.has_value() && client::updater::compare_versions(*reread, offer->semantic) == 0);

  const JsonValue* entry = entry_of(*record);
  check(entry != nullptr);
  check(*entry->find_string("url") == offer->url);
  check(*entry->find_string("signature") == offer->signature);
  const auto url = common::ParsedUrl::parse(offer->url);
  check(url && (url->scheme() == "http" || url->scheme() == "https") && url->has_host());

  const JsonValue* notes = record->find("notes");
  if (notes == nullptr || notes->is_null()) {
    check(!offer->notes);
  } else {
    check(offer->notes && *offer->notes == *notes->as_string());
  }
  return 0;
}
