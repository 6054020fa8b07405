// The response guard of the service API: no successful answer that carries a credential-like key
// reaches the page, save the one token the meeting media-join answer exists to hand over.
#pragma once

#include <string_view>

#include "common/error.h"
#include "common/json_reader.h"

namespace client::api {

// True when any object at any depth has a key that, with ASCII A-Z lower-cased and every "-" and
// "_" removed, is one of the nineteen credential names ("token", "accesstoken", "authorization",
// "memorynamespaceid", ...). Only whole keys match: "tokenCount" does not.
bool has_credential_key(const common::JsonValue& value);

// Accepts the body unchanged or refuses it with "api_invalid_response". On a path ending
// "/media/join" the body must be an object of exactly schemaVersion (the JSON integer 2),
// controlMeetingId, participantUserId, issuedAt, expiresAt and authToken, and the members other
// than authToken must hold no credential key; on every other path the whole body must hold none.
common::Expected<void> filter_api_response(std::string_view path, const common::JsonValue& body);

}  // namespace client::api
