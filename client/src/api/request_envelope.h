// The envelope every realtime open request carries (schemaVersion, requestId and authEpoch), and
// the two keys that cancel and key records are made of.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "common/json_reader.h"

namespace client::api {

// Moves a field's read value into its slot, or hands the reader's refusal on; reads of one record
// chain with and_then so that the first bad key is the one reported.
template <class T>
common::Expected<void, common::JsonError> read_field(common::Expected<T, common::JsonError> read,
                                                     T& slot) {
  if (!read) {
    return common::fail(std::move(read.error()));
  }
  slot = std::move(*read);
  return {};
}

// Opens a record over its field table and reads it into a Record through read_fields, a chain of
// read_field steps over the opened record. Whether its array form is taken is the record's rule.
template <class Record, class ReadFields>
common::Expected<Record, common::JsonError> read_record(
    const common::JsonValue& v, std::span<const common::JsonField> fields, ReadFields read_fields,
    common::JsonArrayForm form = common::JsonArrayForm::accepted) {
  auto record = common::JsonRecord::open(v, fields, form);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  Record r;
  if (auto read = read_fields(*record, r); !read) {
    return common::fail(std::move(read.error()));
  }
  return r;
}

// Reads requestId and authEpoch of an already opened record into r, in key order, so that the
// first bad key is the one reported. The cancel and key records are these two keys alone.
template <class Request>
common::Expected<void, common::JsonError> read_request_id_and_epoch(
    const common::JsonRecord& record, Request& r) {
  return read_field(record.string("requestId"), r.request_id).and_then([&] {
    return read_field(record.integer<std::uint32_t>("authEpoch"), r.auth_epoch);
  });
}

// A record of exactly the two keys requestId and authEpoch, read into a Request with those two
// members. Whether its array form is taken is the record's own rule.
template <class Request>
common::Expected<Request, common::JsonError> read_request_key_record(const common::JsonValue& v,
                                                                     common::JsonArrayForm form) {
  static constexpr std::array<common::JsonField, 2> kFields{{{"requestId"}, {"authEpoch"}}};
  return read_record<Request>(v, kFields, read_request_id_and_epoch<Request>, form);
}

// Reads the three envelope keys of an already opened record into r, in key order, so that the
// first bad key is the one reported.
template <class Request>
common::Expected<void, common::JsonError> read_request_envelope(const common::JsonRecord& record,
                                                                Request& r) {
  return read_field(record.integer<std::uint8_t>("schemaVersion"), r.schema_version).and_then([&] {
    return read_request_id_and_epoch(record, r);
  });
}

}  // namespace client::api
