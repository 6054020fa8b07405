// Readers and rules of the avatar backend's requests.
#include "avatar_backend_api/backend_requests.h"

#include <array>
#include <utility>

#include "api/request_envelope.h"
#include "common/uuid.h"

namespace client::avatar {

namespace {

// A record whose first field is `reference`: opens it and reads that field.
template <std::size_t N>
common::Expected<std::pair<common::JsonRecord, Reference>, common::JsonError> open_with_reference(
    const common::JsonValue& v, const std::array<common::JsonField, N>& fields) {
  // The record is opened with the caller's field list, so any other key is refused before
  // reference is looked at.
  auto record = common::JsonRecord::open(v, fields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  // The nested reference is read with the same strict reader as a top-level one, and its error is
  // returned as is. The open record is handed back with it so that the caller can read its
  // remaining fields.
  auto reference = read_reference(*record->get("reference"));
  if (!reference) {
    return common::fail(std::move(reference.error()));
  }
  return std::pair{std::move(*record), std::move(*reference)};
}

}  // namespace

common::Expected<OpenRequest, common::JsonError> read_open_request(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 3> kFields{
      {{"schemaVersion"}, {"requestId"}, {"authEpoch"}}};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  OpenRequest r;
  // r is filled in place by read_request_envelope; no other line here sets its fields, so a failed
  // envelope returns before r is used.
  if (auto envelope = api::read_request_envelope(*record, r); !envelope) {
    return common::fail(std::move(envelope.error()));
  }
  return r;
}

common::Expected<Reference, common::JsonError> read_reference(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 4> kFields{
      {{"schemaVersion"}, {"requestId"}, {"authEpoch"}, {"backendId"}}};
  auto record = common::JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  Reference r;
  if (auto envelope = api::read_request_envelope(*record, r); !envelope) {
    return common::fail(std::move(envelope.error()));
  }
  // backendId is taken as any string here. Whether it keeps the id rule is decided by
  // validate_backend_reference.
  auto backend_id = record->string("backendId");
  if (!backend_id) {
    return common::fail(std::move(backend_id.error()));
  }
  r.backend_id = std::move(*backend_id);
  return r;
}

common::Expected<Attach, common::JsonError> read_attach(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 2> kFields{{{"reference"}, {"connectionId"}}};
  auto opened = open_with_reference(v, kFields);
  if (!opened) {
    return common::fail(std::move(opened.error()));
  }
  // connectionId is taken as any string, and no rule in this file judges it.
  auto connection_id = opened->first.string("connectionId");
  if (!connection_id) {
    return common::fail(std::move(connection_id.error()));
  }
  return Attach{std::move(opened->second), std::move(*connection_id)};
}

common::Expected<Mic, common::JsonError> read_mic(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 2> kFields{{{"reference"}, {"active"}}};
  auto opened = open_with_reference(v, kFields);
  if (!opened) {
    return common::fail(std::move(opened.error()));
  }
  auto active = opened->first.boolean("active");
  if (!active) {
    return common::fail(std::move(active.error()));
  }
  return Mic{std::move(opened->second), *active};
}

common::Expected<Request, common::JsonError> read_request(const common::JsonValue& v) {
  static constexpr std::array<common::JsonField, 2> kFields{{{"reference"}, {"key"}}};
  auto opened = open_with_reference(v, kFields);
  if (!opened) {
    return common::fail(std::move(opened.error()));
  }
  // The key is a nested record with its own reader, read_request_key.
  auto key = read_request_key(*opened->first.get("key"));
  if (!key) {
    return common::fail(std::move(key.error()));
  }
  return Request{std::move(opened->second), std::move(*key)};
}

bool is_canonical_uuid_v4(std::string_view text) {
  // In the canonical form xxxxxxxx-xxxx-Mxxx-xxxx-xxxxxxxxxxxx, index 14 is M, the version digit.
  // && checks the form first, so the index is read only on text already in that form.
  return common::is_canonical_uuid_form(text) && text[14] == '4';
}

bool open_request_is_valid(const OpenRequest& request) {
  // Only schema version exactly 1 passes, and an epoch of 0 is refused, whatever the request id.
  return request.schema_version == 1 && request.auth_epoch != 0 &&
         is_canonical_uuid_v4(request.request_id);
}

bool validate_backend_reference(const Reference& reference) {
  return reference.schema_version == 1 && reference.auth_epoch != 0 &&
         is_canonical_uuid_v4(reference.request_id) && is_canonical_uuid_v4(reference.backend_id);
}

bool validate_backend_voice_request(const Request& request) {
  // Example: a reference with epoch 7 and a key with epoch 7 pass, while a key with epoch 8, or
  // with 0, fails. The key's requestId is judged on its own and need not differ from the
  // reference's.
  return validate_backend_reference(request.reference) && request.key.auth_epoch != 0 &&
         is_canonical_uuid_v4(request.key.request_id) &&
         request.key.auth_epoch == request.reference.auth_epoch;
}

}  // namespace client::avatar
