// The producer report's rules and its store in the local port.
#include "tessary_api/tessary_producer_report.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "tessary_api/tessary_codes.h"
#include "tessary_api/tessary_link.h"
#include "tessary_api/tessary_owner.h"

namespace client::tessary {

namespace {

// Inclusive bound: an age of exactly 86,400,000 ms (one day) passes, 86,400,001 fails.
bool age_in_range(std::uint64_t ms) {
  return ms <= kProducerAgeLimitMs;
}

// An absent age always passes; a present one must be within the day, so none and 0 are both
// accepted.
bool optional_age_in_range(const std::optional<std::uint64_t>& ms) {
  return !ms || age_in_range(*ms);
}

// Inclusive at 2^53 - 1, so 9,007,199,254,740,991 passes and one more fails.
bool counter_in_range(std::uint64_t n) {
  return n <= kProducerCounterLimit;
}

// Every number is range-checked first, because the bin total below is only free of wrap-around
// once each bin is known to be at most 2^53 - 1.
bool timing_consistent(const ProducerTiming& t) {
  if (!counter_in_range(t.count) || !counter_in_range(t.sum_us) || !counter_in_range(t.max_us) ||
      !std::ranges::all_of(t.bins, counter_in_range)) {
    return false;
  }
  // Eight bins below 2^53 add up to less than 2^56: the sum cannot wrap.
  std::uint64_t binned = 0;
  for (std::uint64_t bin : t.bins) {
    binned += bin;
  }
  // For example, count 3 with bins {1, 2, 0, ...}, sumUs 10 and maxUs 4 holds. Count 0 with sumUs
  // 5 fails, and so do maxUs 11 above sumUs 10 and bins adding to 4 against count 3.
  return t.max_us <= t.sum_us && binned == t.count && (t.count != 0 || t.sum_us == 0);
}

}  // namespace

// An all-zero performance block, which the reader leaves when `performance` is absent or null,
// passes because each zero timing has count 0 and sumUs 0. Ticks 10 with captured 12 fails on the
// ordering check.
bool producer_report_consistent(const ProducerReport& r) {
  return age_in_range(r.producer_age_ms) && age_in_range(r.delivery_age_ms) &&
         optional_age_in_range(r.last_tick_age_ms) &&
         optional_age_in_range(r.last_capture_age_ms) &&
         optional_age_in_range(r.last_delivery_age_ms) &&
         optional_age_in_range(r.last_owner_age_ms) &&
         std::ranges::all_of(std::array{r.ticks, r.captured, r.delivered, r.raf_entries,
                                        r.update_entries, r.output_entries, r.native_entries,
                                        r.native_elapsed_us},
                             counter_in_range) &&
         r.delivered <= r.captured && r.captured <= r.ticks &&
         std::ranges::all_of(r.performance.timings, timing_consistent) &&
         std::ranges::all_of(r.performance.drops, counter_in_range);
}

common::Expected<std::uint64_t> tessary_port_producer_report(TessaryOwnerHandle& handle,
                                                             std::string_view connection_id,
                                                             std::uint32_t ticket,
                                                             const ProducerReport& report) {
  if (!producer_report_consistent(report)) {
    return common::fail(kTessaryLocalInvalid);
  }
  if (auto check = tessary_owner_check(handle); !check) {
    return common::fail(check.error());
  }
  // The link clock only moves on: a later report of one link never gets a smaller receipt.
  auto receipt = tessary_link_age_ms(*handle.link);
  if (!receipt) {
    return common::fail(receipt.error());
  }
  // Copied before the lock: the port lock is held only to compare and store.
  TessaryProducerReceipt stored{report, *receipt, ticket};
  // The lock stays held through the checks and the store below, so the stream compared is the
  // stream the report is stored against.
  auto port = handle.local_port->lock();
  if (port.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  // A port with no connection id refuses even before the text comparison, so no report can be
  // stored for a port that was never opened.
  if (!port->connection_id || *port->connection_id != connection_id || port->ticket != ticket ||
      port->phase != "live") {
    return common::fail(kTessaryLocalNotReady);
  }
  // This replaces any earlier report and keeps only the latest accepted one. It is reached only
  // when every check above passed.
  port->latest_report = std::move(stored);
  return *receipt;
}

}  // namespace client::tessary
