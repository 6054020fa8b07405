// The avatar backend's request records, read strictly, and the rules a request must keep.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "common/json_reader.h"

namespace client::avatar {

// {schemaVersion, requestId, authEpoch}.
struct OpenRequest {
  std::uint8_t schema_version = 0;
  std::string request_id;
  std::uint32_t auth_epoch = 0;
};

// {schemaVersion, requestId, authEpoch, backendId}: names one backend session.
struct Reference {
  std::uint8_t schema_version = 0;
  std::string request_id;
  std::uint32_t auth_epoch = 0;
  std::string backend_id;
};

// {reference, connectionId}.
struct Attach {
  Reference reference;
  std::string connection_id;
};

// {reference, active}.
struct Mic {
  Reference reference;
  bool active = false;
};

// {reference, key}: a backend's request about one voice session.
struct Request {
  Reference reference;
  RequestKey key;
};

// Each reader takes exactly the record's keys, each once, or an array of its values in field
// order; numbers are integers by their JSON form and within their width. Values are not judged
// here: that is the rules' part.
common::Expected<OpenRequest, common::JsonError> read_open_request(const common::JsonValue& v);
common::Expected<Reference, common::JsonError> read_reference(const common::JsonValue& v);
common::Expected<Attach, common::JsonError> read_attach(const common::JsonValue& v);
common::Expected<Mic, common::JsonError> read_mic(const common::JsonValue& v);
common::Expected<Request, common::JsonError> read_request(const common::JsonValue& v);

// The backend's id rule: canonical UUID text (common::is_canonical_uuid_form) whose version digit
// is 4. Unlike common::is_canonical_uuid_v4 it does not look at the variant digit: an id with
// variant digit 0 passes here.
bool is_canonical_uuid_v4(std::string_view text);

// schemaVersion 1, a non-zero authEpoch and a requestId that keeps the id rule.
bool open_request_is_valid(const OpenRequest& request);
// The same, and a backendId that keeps the id rule.
bool validate_backend_reference(const Reference& reference);
// A valid reference, and a key with a non-zero epoch equal to the reference's and a requestId that
// keeps the id rule (it may equal the reference's).
bool validate_backend_voice_request(const Request& request);

}  // namespace client::avatar
