// The producer report as the local port takes it: the consistency rules of its numbers, and the
// store that binds it to the live stream of one connection and ticket.
//
// The page's output producer sends its diagnostics while a stream is live; the port keeps only the
// latest accepted report, with the link age at which it arrived (its receipt) and the ticket it
// was sent with. No command reads it back: it is there for the device owner.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "tessary_api/tessary_records.h"

namespace client::tessary {

struct TessaryOwnerHandle;

// The longest a stage or an event may be reported as waiting: one day.
inline constexpr std::uint64_t kProducerAgeLimitMs = 86'400'000;
// The largest counter the page holds exactly (2^53 - 1).
inline constexpr std::uint64_t kProducerCounterLimit = 9'007'199'254'740'991;

// Whether the report's numbers hold together: the ages within a day (an optional one only when
// present), the counters and every timing and drop number within kProducerCounterLimit, no more
// delivered than captured and no more captured than ticks, and for each timing at most `maxUs` of
// `sumUs`, bins that add up to `count`, and no time without a count. The stage generations,
// sequences, flags and enumerations carry no rule.
bool producer_report_consistent(const ProducerReport& report);

// Stores the report for the live stream of `connection_id` (compared byte for byte) and `ticket`
// and answers its receipt: the link's age in whole milliseconds. In order: a report that is not
// consistent, "tessary_local_invalid"; the owner check's code; a link age beyond 64 bits of
// milliseconds, "tessary_clock_exhausted"; a poisoned port lock, "tessary_owner_unavailable";
// another connection or ticket, or a port that is not live, "tessary_local_not_ready". A refused
// report leaves the stored one as it was.
common::Expected<std::uint64_t> tessary_port_producer_report(TessaryOwnerHandle& handle,
                                                             std::string_view connection_id,
                                                             std::uint32_t ticket,
                                                             const ProducerReport& report);

}  // namespace client::tessary
