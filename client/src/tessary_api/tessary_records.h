// Request records of the device link commands: ViewOpen, ViewKey and the producer report.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "avatar_backend_api/request_records.h"
#include "common/error.h"
#include "common/json_reader.h"

namespace client::tessary {

// tessary_pairing_view_open: {connectionId}, or a one-element array.
struct ViewOpen {
  std::string connection_id;
};
common::Expected<ViewOpen, common::JsonError> read_view_open(const common::JsonValue& v);

// The other pairing commands: {viewId}, or a one-element array.
struct ViewKey {
  std::string view_id;
};
common::Expected<ViewKey, common::JsonError> read_view_key(const common::JsonValue& v);

enum class ProducerStage : std::uint8_t { idle, read, encode };
enum class DeliveryStage : std::uint8_t { idle, write, credit };
enum class ClockKind : std::uint8_t { native_pull, window };

struct ProducerTiming {
  std::uint64_t count = 0;
  std::uint64_t sum_us = 0;
  std::uint64_t max_us = 0;
  std::array<std::uint64_t, 8> bins{};

  friend bool operator==(const ProducerTiming&, const ProducerTiming&) = default;
};

struct WebPerformance {
  std::array<ProducerTiming, 16> timings{};
  std::array<std::uint64_t, 8> drops{};

  friend bool operator==(const WebPerformance&, const WebPerformance&) = default;
};

// The producer report of the device output (the `report` argument of
// tessary_usb_producer_report): 25 keys, each once, in any order; the four last*AgeMs may be
// absent or null (none), and `performance` absent or null is all zeros (the page always sends
// it). Each record may also come as an array of its values in key order: the report as 25 values
// or 24 without `performance`, the profile as 2, a timing as 4.
struct ProducerReport {
  std::uint32_t generation = 0;
  std::uint32_t epoch = 0;
  std::uint64_t ticks = 0;
  std::uint64_t captured = 0;
  std::uint64_t delivered = 0;
  ProducerStage producer_stage = ProducerStage::idle;
  std::uint64_t producer_age_ms = 0;
  DeliveryStage delivery_stage = DeliveryStage::idle;
  std::uint64_t delivery_age_ms = 0;
  std::optional<std::uint64_t> last_tick_age_ms;
  std::optional<std::uint64_t> last_capture_age_ms;
  std::optional<std::uint64_t> last_delivery_age_ms;
  bool pending = false;
  bool release_pending = false;
  avatar::Visibility visibility = avatar::Visibility::visible;
  std::uint64_t raf_entries = 0;
  std::uint64_t update_entries = 0;
  std::uint64_t output_entries = 0;
  std::uint32_t runtime_generation = 0;
  std::optional<std::uint64_t> last_owner_age_ms;
  std::uint64_t native_entries = 0;
  ClockKind clock_kind = ClockKind::window;
  std::uint32_t native_sequence = 0;
  std::uint64_t native_elapsed_us = 0;
  WebPerformance performance;

  friend bool operator==(const ProducerReport&, const ProducerReport&) = default;
};

common::Expected<ProducerReport, common::JsonError> read_producer_report(
    const common::JsonValue& v);

}  // namespace client::tessary
