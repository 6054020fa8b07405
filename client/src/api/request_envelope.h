// The envelope every realtime open request carries: schemaVersion, requestId and authEpoch.
#pragma once

#include <cstdint>
#include <utility>

#include "common/json_reader.h"

namespace client::api {

// Reads the three envelope keys of an already opened record into r, in key order, so that the
// first bad key is the one reported.
template <class Request>
common::Expected<void, common::JsonError> read_request_envelope(const common::JsonRecord& record,
                                                                Request& r) {
  auto schema = record.integer<std::uint8_t>("schemaVersion");
  if (!schema) {
    return common::fail(std::move(schema.error()));
  }
  auto request_id = record.string("requestId");
  if (!request_id) {
    return common::fail(std::move(request_id.error()));
  }
  auto epoch = record.integer<std::uint32_t>("authEpoch");
  if (!epoch) {
    return common::fail(std::move(epoch.error()));
  }
  r.schema_version = *schema;
  r.request_id = std::move(*request_id);
  r.auth_epoch = *epoch;
  return {};
}

}  // namespace client::api
