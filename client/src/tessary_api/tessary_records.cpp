// Readers of the device link's request records.
#include "tessary_api/tessary_records.h"

#include <initializer_list>
#include <utility>

namespace client::tessary {

namespace {

using common::JsonError;
using common::JsonRecord;
using common::JsonValue;

// A one-field record description opened with `key` as a required field. A failure to open the
// record, or a value under `key` that is not a string, comes back as the reader's own JsonError.
common::Expected<std::string, JsonError> read_single_text(const JsonValue& v,
                                                          std::string_view key) {
  const std::array<common::JsonField, 1> fields{{{key}}};
  auto record = JsonRecord::open(v, fields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  return record->string(key);
}

// A linear search of `set` in its given order, where the first name equal to the text wins.
// Unknown text is refused as invalid_value with the field's name, so producerStage "write" gives:
// producerStage has no value "write".
template <class E>
common::Expected<E, JsonError> read_enum(
    const JsonValue& v, std::string_view what,
    std::initializer_list<std::pair<std::string_view, E>> set) {
  auto text = common::read_string(v, what);
  if (!text) {
    return common::fail(std::move(text.error()));
  }
  for (const auto& [name, value] : set) {
    if (*text == name) {
      return value;
    }
  }
  return common::fail(common::json_error(common::JsonRefusal::invalid_value,
                                         std::string(what) + " has no value \"" + *text + "\""));
}

// An array of exactly N unsigned 64-bit counters.
template <std::size_t N>
common::Expected<std::array<std::uint64_t, N>, JsonError> read_counters(const JsonValue& v,
                                                                        std::string_view what) {
  // A value that is not an array is wrong_type, and an array of the wrong length is invalid_value.
  // For N = 8, a seven-element array gives "bins must be an array of 8 integers".
  const JsonValue::Array* a = v.as_array();
  if (a == nullptr || a->size() != N) {
    return common::fail(common::json_error(
        a == nullptr ? common::JsonRefusal::wrong_type : common::JsonRefusal::invalid_value,
        std::string(what) + " must be an array of " + std::to_string(N) + " integers"));
  }
  std::array<std::uint64_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // Each element is labelled with the array's name rather than its index. The first bad element
    // ends the read.
    auto n = common::read_integer<std::uint64_t>((*a)[i], what);
    if (!n) {
      return common::fail(std::move(n.error()));
    }
    out[i] = *n;
  }
  return out;
}

// Only the shape and the 64-bit width are checked here, so maxUs above sumUs reads successfully.
// The numeric rules are left to producer_report_consistent.
common::Expected<ProducerTiming, JsonError> read_timing(const JsonValue& v) {
  static constexpr std::array<common::JsonField, 4> kFields{
      {{"count"}, {"sumUs"}, {"maxUs"}, {"bins"}}};
  auto record = JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  ProducerTiming t;
  for (auto [key, slot] : {std::pair{"count", &t.count}, std::pair{"sumUs", &t.sum_us},
                           std::pair{"maxUs", &t.max_us}}) {
    auto n = record->integer<std::uint64_t>(key);
    if (!n) {
      return common::fail(std::move(n.error()));
    }
    *slot = *n;
  }
  auto bins = read_counters<8>(*record->get("bins"), "bins");
  if (!bins) {
    return common::fail(std::move(bins.error()));
  }
  t.bins = *bins;
  return t;
}

common::Expected<WebPerformance, JsonError> read_performance(const JsonValue& v) {
  static constexpr std::array<common::JsonField, 2> kFields{{{"timings"}, {"drops"}}};
  auto record = JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  WebPerformance p;
  // The message's fixed 16 matches the size of `timings`. A non-array is wrong_type, and any other
  // length is invalid_value.
  const JsonValue::Array* timings = record->get("timings")->as_array();
  if (timings == nullptr || timings->size() != p.timings.size()) {
    return common::fail(common::json_error(
        timings == nullptr ? common::JsonRefusal::wrong_type : common::JsonRefusal::invalid_value,
        "timings must be an array of 16 records"));
  }
  for (std::size_t i = 0; i < p.timings.size(); ++i) {
    // Timings are read in array order into the same slots, and the first refused timing ends the
    // read.
    auto t = read_timing((*timings)[i]);
    if (!t) {
      return common::fail(std::move(t.error()));
    }
    p.timings[i] = *t;
  }
  auto drops = read_counters<8>(*record->get("drops"), "drops");
  if (!drops) {
    return common::fail(std::move(drops.error()));
  }
  p.drops = *drops;
  return p;
}

// An optional integer: absent and null are both "none".
common::Expected<std::optional<std::uint64_t>, JsonError> optional_u64(const JsonRecord& record,
                                                                       std::string_view key) {
  // Only a present, non-null value is read. A value of 0 gives a present zero, which is not the
  // same as none.
  const JsonValue* v = record.get(key);
  if (v == nullptr || v->is_null()) {
    return std::optional<std::uint64_t>();
  }
  auto n = common::read_integer<std::uint64_t>(*v, key);
  if (!n) {
    return common::fail(std::move(n.error()));
  }
  return std::optional<std::uint64_t>(*n);
}

}  // namespace

// The reader's error passes through unchanged, and the single text becomes the connection id.
common::Expected<ViewOpen, JsonError> read_view_open(const JsonValue& v) {
  auto id = read_single_text(v, "connectionId");
  if (!id) {
    return common::fail(std::move(id.error()));
  }
  return ViewOpen{std::move(*id)};
}

common::Expected<ViewKey, JsonError> read_view_key(const JsonValue& v) {
  auto id = read_single_text(v, "viewId");
  if (!id) {
    return common::fail(std::move(id.error()));
  }
  return ViewKey{std::move(*id)};
}

// In the field list, false marks the five optional keys: the four last*AgeMs and `performance`.
// Every other key is required.
common::Expected<ProducerReport, JsonError> read_producer_report(const JsonValue& v) {
  static constexpr std::array<common::JsonField, 25> kFields{{
      {"generation"},
      {"epoch"},
      {"ticks"},
      {"captured"},
      {"delivered"},
      {"producerStage"},
      {"producerAgeMs"},
      {"deliveryStage"},
      {"deliveryAgeMs"},
      {"lastTickAgeMs", false},
      {"lastCaptureAgeMs", false},
      {"lastDeliveryAgeMs", false},
      {"pending"},
      {"releasePending"},
      {"visibility"},
      {"rafEntries"},
      {"updateEntries"},
      {"outputEntries"},
      {"runtimeGeneration"},
      {"lastOwnerAgeMs", false},
      {"nativeEntries"},
      {"clockKind"},
      {"nativeSequence"},
      {"nativeElapsedUs"},
      {"performance", false},
  }};
  auto record = JsonRecord::open(v, kFields);
  if (!record) {
    return common::fail(std::move(record.error()));
  }
  ProducerReport r;
  // Fields are read in type groups rather than key order: 32-bit integers, 64-bit integers,
  // optional ages, flags, enumerations, visibility and then performance. The error returned is
  // therefore from the first failing group, so a bad `ticks` together with a bad `generation`
  // reports `generation`.
  for (auto [key, slot] : {std::pair{"generation", &r.generation}, std::pair{"epoch", &r.epoch},
                           std::pair{"runtimeGeneration", &r.runtime_generation},
                           std::pair{"nativeSequence", &r.native_sequence}}) {
    // These four are read at 32-bit width, while the ten in the next group are read at 64 bits.
    auto n = record->integer<std::uint32_t>(key);
    if (!n) {
      return common::fail(std::move(n.error()));
    }
    *slot = *n;
  }
  for (auto [key, slot] :
       {std::pair{"ticks", &r.ticks}, std::pair{"captured", &r.captured},
        std::pair{"delivered", &r.delivered}, std::pair{"producerAgeMs", &r.producer_age_ms},
        std::pair{"deliveryAgeMs", &r.delivery_age_ms}, std::pair{"rafEntries", &r.raf_entries},
        std::pair{"updateEntries", &r.update_entries},
        std::pair{"outputEntries", &r.output_entries},
        std::pair{"nativeEntries", &r.native_entries},
        std::pair{"nativeElapsedUs", &r.native_elapsed_us}}) {
    auto n = record->integer<std::uint64_t>(key);
    if (!n) {
      return common::fail(std::move(n.error()));
    }
    *slot = *n;
  }
  for (auto [key, slot] : {std::pair{"lastTickAgeMs", &r.last_tick_age_ms},
                           std::pair{"lastCaptureAgeMs", &r.last_capture_age_ms},
                           std::pair{"lastDeliveryAgeMs", &r.last_delivery_age_ms},
                           std::pair{"lastOwnerAgeMs", &r.last_owner_age_ms}}) {
    auto n = optional_u64(*record, key);
    if (!n) {
      return common::fail(std::move(n.error()));
    }
    *slot = *n;
  }
  for (auto [key, slot] :
       {std::pair{"pending", &r.pending}, std::pair{"releasePending", &r.release_pending}}) {
    auto b = record->boolean(key);
    if (!b) {
      return common::fail(std::move(b.error()));
    }
    *slot = *b;
  }
  // The accepted spellings are fixed here. clockKind uses "native-pull" with a hyphen, unlike the
  // enumerator's underscore.
  auto producer = read_enum<ProducerStage>(*record->get("producerStage"), "producerStage",
                                           {{"idle", ProducerStage::idle},
                                            {"read", ProducerStage::read},
                                            {"encode", ProducerStage::encode}});
  if (!producer) {
    return common::fail(std::move(producer.error()));
  }
  r.producer_stage = *producer;
  auto delivery = read_enum<DeliveryStage>(*record->get("deliveryStage"), "deliveryStage",
                                           {{"idle", DeliveryStage::idle},
                                            {"write", DeliveryStage::write},
                                            {"credit", DeliveryStage::credit}});
  if (!delivery) {
    return common::fail(std::move(delivery.error()));
  }
  r.delivery_stage = *delivery;
  auto clock = read_enum<ClockKind>(
      *record->get("clockKind"), "clockKind",
      {{"native-pull", ClockKind::native_pull}, {"window", ClockKind::window}});
  if (!clock) {
    return common::fail(std::move(clock.error()));
  }
  r.clock_kind = *clock;
  auto visibility = avatar::read_visibility(*record->get("visibility"), "visibility");
  if (!visibility) {
    return common::fail(std::move(visibility.error()));
  }
  r.visibility = *visibility;
  // When `performance` is absent or null, the default all-zero WebPerformance stays in place.
  if (const JsonValue* performance = record->get("performance");
      performance != nullptr && !performance->is_null()) {
    auto p = read_performance(*performance);
    if (!p) {
      return common::fail(std::move(p.error()));
    }
    r.performance = *p;
  }
  // No range or ordering rule has been applied yet. tessary_port_producer_report applies
  // producer_report_consistent before storing.
  return r;
}

}  // namespace client::tessary
