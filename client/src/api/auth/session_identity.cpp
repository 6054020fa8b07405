// Reading the sign-in service's session answer into the identity it vouches for.
#include <algorithm>
#include <string>
#include <string_view>

#include "api/auth/auth_install.h"
#include "common/text_units.h"
#include "common/white_space.h"

namespace client::auth {

namespace {

using common::JsonValue;

// Both limits count UTF-16 units, not bytes.
constexpr std::size_t kMaxIdUnits = 256;
constexpr std::size_t kMaxDisplayNameUnits = 256;
constexpr std::string_view kDefaultDisplayName = "Marlect 用户";

bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_alnum(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c);
}

// A domain is one or more labels, each non-empty, starting with a letter or digit and holding only
// letters, digits and hyphens, followed by a final label of at least two letters. For example,
// "mail.example.org" passes, while "localhost" fails because no label precedes it.
bool is_domain(std::string_view domain) {
  std::size_t labels = 0;
  for (std::size_t start = 0;; ++labels) {
    const std::size_t dot = domain.find('.', start);
    // When no dot remains, dot - start is huge and substr clamps it to the rest of the string.
    const std::string_view label = domain.substr(start, dot - start);
    if (dot == std::string_view::npos) {
      return labels >= 1 && label.size() >= 2 &&
             std::all_of(label.begin(), label.end(), is_ascii_letter);
    }
    if (label.empty() || !is_ascii_alnum(label.front()) ||
        !std::all_of(label.begin(), label.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-'; })) {
      return false;
    }
    start = dot + 1;
  }
}

// An id of the session answer: a string of 1 to 256 UTF-16 units.
const std::string* answer_id(const JsonValue* holder) {
  const JsonValue* id = holder != nullptr ? holder->find("id") : nullptr;
  const std::string* text = id != nullptr ? id->as_string() : nullptr;
  if (text == nullptr) {
    return nullptr;
  }
  // Counting in UTF-16 units makes a four-byte character count as 2 toward the 256.
  const std::size_t units = common::utf16_len(*text);
  return units >= 1 && units <= kMaxIdUnits ? text : nullptr;
}

// The first `most` UTF-16 units of well-formed UTF-8 text. A character of two units across the
// end is cut in half, and the half that stays becomes U+FFFD.
std::string first_units(std::string_view text, std::size_t most) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The length comes from the lead byte alone, which relies on the text already being
    // well-formed UTF-8.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    const std::size_t width = length == 4 ? 2 : 1;
    // For example, with most 256, units at 255 and a four-byte character next, the text is cut
    // before that character and U+FFFD fills the last unit. At exactly 256 units, nothing is
    // added.
    if (units + width > most) {
      std::string cut(text.substr(0, at));
      if (units < most) {
        cut += "\xEF\xBF\xBD";
      }
      return cut;
    }
    units += width;
    at += length;
  }
  return std::string(text);
}

}  // namespace

bool is_valid_email(std::string_view text) {
  // Only ASCII up to 320 bytes is accepted, so any multibyte UTF-8 address fails here.
  if (text.size() > 320 ||
      std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; })) {
    return false;
  }
  // A double dot is refused anywhere in the text, including the domain.
  if (text.starts_with('.') || text.find("..") != std::string_view::npos) {
    return false;
  }
  const std::size_t at = text.find('@');
  // Exactly one '@' is allowed, and not as the first character.
  if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const std::string_view local = text.substr(0, at);
  const auto local_char = [](char c) {
    return is_ascii_alnum(c) || c == '\'' || c == '+' || c == '-' || c == '.' || c == '_';
  };
  // The local part is non-empty because the '@' is not first. Its last character may not be '.' or
  // an apostrophe.
  const char last = local.back();
  if (!std::all_of(local.begin(), local.end(), local_char) ||
      !(is_ascii_alnum(last) || last == '+' || last == '-' || last == '_')) {
    return false;
  }
  return is_domain(text.substr(at + 1));
}

common::Expected<AuthIdentity> parse_session_identity(std::string_view body) {
  // Read as the page's JSON.parse reads it (a repeated key keeps its last value), so that the
  // subject the page derived from this answer is the one derived here.
  const auto answer = common::parse_json(body, common::JsonMode::service_answer);
  if (!answer) {
    return common::fail(kAuthInvalidResponse);
  }
  const JsonValue* user = answer->find("user");
  const JsonValue::Object* members = user != nullptr ? user->as_object() : nullptr;
  // The session id is only validated, never kept. The user must be a non-empty object.
  if (answer_id(answer->find("session")) == nullptr || members == nullptr || members->empty()) {
    return common::fail(kAuthInvalidResponse);
  }
  const std::string* user_id = answer_id(user);
  if (user_id == nullptr) {
    return common::fail(kAuthInvalidResponse);
  }
  AuthIdentity identity;
  // The email is optional, but when present it must be a valid string. A null or number value
  // fails the whole answer.
  if (const JsonValue* email = user->find("email"); email != nullptr) {
    const std::string* address = email->as_string();
    if (address == nullptr || !is_valid_email(*address)) {
      return common::fail(kAuthInvalidResponse);
    }
    identity.email = *address;
  }
  std::string_view name = kDefaultDisplayName;
  // The first member that is a string with non-whitespace content wins. For example,
  // displayUsername "  " with name "Ana" gives "Ana". The email doubles as the last fallback.
  for (std::string_view key : {"displayUsername", "name", "username", "email"}) {
    const JsonValue* member = user->find(key);
    const std::string* text = member != nullptr ? member->as_string() : nullptr;
    if (text != nullptr && !common::trim_whitespace(*text).empty()) {
      name = *text;
      break;
    }
  }
  identity.display_name = first_units(name, kMaxDisplayNameUnits);
  // The subject is kSubjectPrefix followed by the unmodified id.
  identity.subject = std::string(kSubjectPrefix) + *user_id;
  return identity;
}

nlohmann::ordered_json auth_identity_json(const AuthIdentity& identity) {
  // ordered_json keeps insertion order: subject, displayName, then email only when present, then
  // provider.
  nlohmann::ordered_json written = nlohmann::ordered_json::object();
  written["subject"] = identity.subject;
  written["displayName"] = identity.display_name;
  if (identity.email) {
    written["email"] = *identity.email;
  }
  written["provider"] = identity.provider;
  return written;
}

}  // namespace client::auth
