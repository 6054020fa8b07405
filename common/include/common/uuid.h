// UUIDs in their canonical text form: the checks identifiers are held to, and random version-4 ids.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// The 36-character lower-case hyphenated form (8-4-4-4-12 hexadecimal digits).
std::string format_uuid(const Uuid& id);

// Reads the hyphenated 8-4-4-4-12 form with hexadecimal digits of either case; nothing else
// (no braces, no URN prefix, no 32-digit form).
std::optional<Uuid> parse_uuid(std::string_view text);

// The general identifier check: the text parses and re-formats to exactly itself, so only the
// 36-character lower-case hyphenated form passes. Version and variant are not looked at.
bool is_canonical_uuid_form(std::string_view text);

// A request id of the sign-in commands: exactly the 36-byte hyphenated form in any letter case
// (so its canonical form is the text lower-cased); braces, a URN prefix or the 32-digit form are
// refused. Version and variant are not looked at. The result is the UUID's 16 bytes.
std::optional<Uuid> parse_request_id(std::string_view text);

// The request id rule of the service API: exactly the lower-case nil or max UUID, or the
// hyphenated 8-4-4-4-12 form in either letter case with the version digit (index 14) "1" to "8"
// and the variant digit (index 19) one of "8", "9", "a", "b", "A", "B".
bool is_valid_uuid(std::string_view text);

// The canonical identifier form: the lower-case hyphenated form (is_canonical_uuid_form) with the
// version digit "1" to "8" and the variant digit "8", "9", "a" or "b"; so the nil and max UUIDs
// are not canonical.
bool is_canonical_uuid(std::string_view text);

// A canonical version-4 UUID: is_canonical_uuid with the version digit "4".
bool is_canonical_uuid_v4(std::string_view text);

// A random version-4 UUID from OpenSSL's random source; empty when that source fails.
std::optional<Uuid> random_uuid_v4();

// The canonical text of a random version-4 UUID; empty when the random source fails.
std::optional<std::string> random_uuid_v4_text();

}  // namespace common
