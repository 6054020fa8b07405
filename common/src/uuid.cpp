// Canonical UUID text and random version-4 ids.
#include "common/uuid.h"

#include <openssl/rand.h>

#include "common/hex_digit.h"

namespace common {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_hyphen_position(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

// Of a 36-byte hyphenated text: the version digit "1" to "8" and the RFC variant digit "8", "9",
// "a" or "b" in either letter case.
bool has_version_1_to_8_and_rfc_variant(std::string_view text) {
  const char version = text[14];
  const char variant = text[19];
  return version >= '1' && version <= '8' &&
         (variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' ||
          variant == 'B');
}

}  // namespace

std::string format_uuid(const Uuid& id) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4 and 4 hex digits, then the rest.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      out.push_back('-');
    }
    out.push_back(kHexDigits[id.bytes[i] >> 4]);
    out.push_back(kHexDigits[id.bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36) {
    return std::nullopt;
  }
  Uuid id;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hyphens sit at text offsets 8, 13, 18 and 23; a byte other than '-' there refuses the
    // text.
    if (is_hyphen_position(i)) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      continue;
    }
    int v = common::hex_digit_value(text[i]);
    if (v < 0) {
      return std::nullopt;
    }
    std::uint8_t& byte = id.bytes[nibble / 2];
    // An even nibble sets the byte's high half, an odd one ORs in the low half: "a1" gives 0xA0,
    // then 0xA1.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return id;
}

bool is_canonical_uuid_form(std::string_view text) {
  std::optional<Uuid> id = parse_uuid(text);
  // Formatting writes lower case, so this holds only for lower-case text; "A1..." parses but fails
  // the comparison.
  return id.has_value() && format_uuid(*id) == text;
}

std::optional<Uuid> parse_request_id(std::string_view text) {
  // parse_uuid reads nothing but the 36-byte hyphenated form, whose canonical form is always the
  // text with its letters lower-cased.
  return parse_uuid(text);
}

bool is_valid_uuid(std::string_view text) {
  // These two texts are accepted before the version and variant check, which neither would pass.
  if (text == "00000000-0000-0000-0000-000000000000" ||
      text == "ffffffff-ffff-ffff-ffff-ffffffffffff") {
    return true;
  }
  // Parsing accepts hex in either case, and the version and variant digits are checked on the raw
  // text.
  return parse_uuid(text) && has_version_1_to_8_and_rfc_variant(text);
}

bool is_canonical_uuid(std::string_view text) {
  return is_canonical_uuid_form(text) && has_version_1_to_8_and_rfc_variant(text);
}

bool is_canonical_uuid_v4(std::string_view text) {
  // Offset 14 is the version digit, the first of the third group.
  return is_canonical_uuid(text) && text[14] == '4';
}

std::optional<Uuid> random_uuid_v4() {
  Uuid id;
  // A failure of the random source gives no id rather than weak bytes.
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    return std::nullopt;
  }
  // The high nibble of byte 6 is text offset 14, so the version digit reads "4".
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);  // version 4
  // The top two bits become 10, so text offset 19 is one of 8, 9, a or b: 0xFF becomes 0xBF.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<std::string> random_uuid_v4_text() {
  std::optional<Uuid> id = random_uuid_v4();
  if (!id) {
    return std::nullopt;
  }
  return format_uuid(*id);
}

}  // namespace common
