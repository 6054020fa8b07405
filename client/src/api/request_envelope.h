// The envelope every realtime open request carries (schemaVersion, requestId and authEpoch), and
// the two keys that cancel and key records are made of.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "common/json_reader.h"

namespace client::api {

// Reads requestId and authEpoch of an already opened record into r, in key order, so that the
// first bad key is the one reported. The cancel and key records are these two keys alone.
template <class Request>
common::Expected<void, common::JsonError> read_request_id_and_epoch(
    const common::JsonRecord& record, Request& r) {
  auto request_id = record.string("requestId");
  if (!request_id) {
    return common::fail(std::move(request_id.error()));
  }
  auto epoch = record.integer<std::uint32_t>("authEpoch");
  if (!epoch) {
    return common::fail(std::move(epoch.error()));
  }
  r.request_id = std::move(*request_id);
  r.auth_epoch = *epoch;
  return {};
}

// A record of exactly the two keys requestId and authEpoch, read into a Request with those two
// members. Whether its array form is taken is the record's own rule.
template <class Request>
common::Expected<Request, common::JsonError> read_request_key_record(const common::JsonValue& v,
                                                                     common::JsonArrayForm form) {
  static constexpr std::array<common::JsonField, 2> kFields{{{"requestId"}, {"authEpoch"}}};
  auto record = common::JsonRecord::open(v, kFields, form);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  Request r;
  if (auto read = read_request_id_and_epoch(*record, r); !read) {
    return common::fail(std::move(read.error()));
  }
  return r;
}

// Reads the three envelope keys of an already opened record into r, in key order, so that the
// first bad key is the one reported.
template <class Request>
common::Expected<void, common::JsonError> read_request_envelope(const common::JsonRecord& record,
                                                                Request& r) {
  auto schema = record.integer<std::uint8_t>("schemaVersion");
  if (!schema) {
    return common::fail(std::move(schema.error()));
  }
  r.schema_version = *schema;
  return read_request_id_and_epoch(record, r);
}

}  // namespace client::api
