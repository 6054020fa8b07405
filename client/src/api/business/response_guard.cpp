// The response guard's key check and the media-join exception.
#include "api/business/response_guard.h"

#include <algorithm>
#include <array>
#include <string>

#include "api/business/api_error.h"
#include "common/ascii_case.h"

namespace client::api {

namespace {

// Entries are stored lower-case and without "-" or "_", which is the form is_credential_name
// reduces a key to; an entry written any other way could never match.
constexpr std::array<std::string_view, 19> kCredentialNames = {
    "token",           "bearer",           "apikey",           "secret",
    "cookie",          "password",         "authtoken",        "setcookie",
    "accesstoken",     "namespaceid",      "credentials",      "refreshtoken",
    "setauthtoken",    "clientsecret",     "authorization",    "memorynamespace",
    "privatenamespace", "memorynamespaceid", "privatenamespaceid",
};

constexpr std::string_view kAuthTokenKey = "authToken";

// Example: "Set-Cookie" becomes "setcookie" and "auth_Token" becomes "authtoken", and both match;
// "tokenCount" becomes "tokencount", which is no entry, so only whole keys ever match.
bool is_credential_name(std::string_view key) {
  std::string normalised;
  normalised.reserve(key.size());
  for (char c : key) {
    if (c == '-' || c == '_') {
      continue;
    }
    normalised.push_back(common::ascii_lower(c));
  }
  return std::find(kCredentialNames.begin(), kCredentialNames.end(), normalised) !=
         kCredentialNames.end();
}

// The check over an object's members, leaving out the one named `skipped` (none when empty).
bool object_has_credential_key(const common::JsonValue::Object& object, std::string_view skipped) {
  // Stops at the first member that is a credential name or holds one at any depth. The skipped
  // member's value is not searched either, so authToken may hold anything.
  return std::any_of(object.begin(), object.end(), [skipped](const common::JsonValue::Member& m) {
    if (!skipped.empty() && m.first == skipped) {
      return false;
    }
    return is_credential_name(m.first) || has_credential_key(m.second);
  });
}

// Refuses a missing member (null), a non-integer, a negative value or a value beyond 64 bits, so
// only the JSON integer 2 passes.
bool is_integer_two(const common::JsonValue* value) {
  const common::JsonValue::Integer* integer = value ? value->as_integer() : nullptr;
  return integer != nullptr && !integer->negative && !integer->beyond_64_bits &&
         integer->magnitude == 2;
}

}  // namespace

// Recursion is bounded: the reader refuses service answers nested deeper than kMaxJsonDepth.
bool has_credential_key(const common::JsonValue& value) {
  // Objects and arrays are searched recursively; strings, numbers and other scalars hold no keys,
  // so they yield false.
  if (const common::JsonValue::Object* object = value.as_object()) {
    return object_has_credential_key(*object, {});
  }
  if (const common::JsonValue::Array* array = value.as_array()) {
    return std::any_of(array->begin(), array->end(),
                       [](const common::JsonValue& element) { return has_credential_key(element); });
  }
  return false;
}

common::Expected<void> filter_api_response(std::string_view path, const common::JsonValue& body) {
  // Only a path ending "/media/join" gets the exception; every other path, whatever its prefix,
  // has its whole body searched.
  if (!path.ends_with("/media/join")) {
    if (has_credential_key(body)) {
      return common::fail(kApiInvalidResponse);
    }
    return {};
  }
  // The media-join answer hands over the meeting's media token, and nothing else of the kind.
  if (!common::has_only_keys(body,
                             {"schemaVersion", "controlMeetingId", "participantUserId",
                              "issuedAt", "expiresAt", kAuthTokenKey}) ||
      !is_integer_two(body.find("schemaVersion")) ||
      object_has_credential_key(*body.as_object(), kAuthTokenKey)) {
    // Reached when has_only_keys refuses the body, when schemaVersion is not the integer 2, or
    // when a member other than authToken holds a credential key at any depth.
    return common::fail(kApiInvalidResponse);
  }
  return {};
}

}  // namespace client::api
