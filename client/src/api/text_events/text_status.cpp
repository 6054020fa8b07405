// The status of a meeting text turn: its shape and its permitted successions.
#include "api/text_events/text_status.h"

#include <array>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/text_events/text_events_codes.h"
#include "api/text_events/text_stream_frame.h"
#include "api/voice_events/realtime_ids.h"
#include "common/json_writer.h"

namespace client::text_events {

namespace {

// null requires a JSON null responseId, present requires a text, and either accepts both.
enum class ResponseRule : std::uint8_t { null, present, either };

// One permitted combination of state, response id and reason; a null reason must be JSON null.
struct StateRow {
  std::string_view state;
  ResponseRule response;
  std::optional<std::string_view> reason;
};

// "failed" takes either of its two reasons, hence two rows.
constexpr std::array<StateRow, 9> kStateRows{{
    {"accepted", ResponseRule::null, std::nullopt},
    {"generating", ResponseRule::present, std::nullopt},
    {"cancel_requested", ResponseRule::either, std::nullopt},
    {"completed", ResponseRule::present, "provider_completed"},
    {"cancelled", ResponseRule::null, "cancelled_before_response"},
    {"cancelled", ResponseRule::present, "provider_cancelled"},
    {"failed", ResponseRule::present, "provider_failed"},
    {"failed", ResponseRule::present, "provider_incomplete"},
    {"outcome_unknown", ResponseRule::either, "execution_interrupted"},
}};

// The state must match the row, the presence of a response id must obey the rule, and the reason
// must be null when the row has none or else equal the row's text. For example, "cancelled" with a
// null response and reason "provider_cancelled" fails the fifth row on its reason and the sixth on
// its response.
bool fits_row(const StateRow& row, const std::string& state, bool has_response,
              const common::JsonValue& reason) {
  if (row.state != state) {
    return false;
  }
  if ((row.response == ResponseRule::null && has_response) ||
      (row.response == ResponseRule::present && !has_response)) {
    return false;
  }
  if (!row.reason) {
    return reason.is_null();
  }
  // A reason that is not a text yields nullptr and so never matches a row that names one.
  const std::string* text = reason.as_string();
  return text != nullptr && *text == *row.reason;
}

// Members of statuses that passed validate_text_status hold only texts, integers and nulls, for
// which nlohmann's equality is exact (its 5 == 5.0 cannot arise).
bool same_member(const common::JsonValue& a, const common::JsonValue& b, std::string_view key) {
  // A key missing on either side counts as a difference, even when it is missing on both.
  const common::JsonValue* x = a.find(key);
  const common::JsonValue* y = b.find(key);
  return x != nullptr && y != nullptr && common::to_sorted_json(*x) == common::to_sorted_json(*y);
}

const std::string* state_of(const common::JsonValue& status) {
  const common::JsonValue* state = status.find("state");
  return state == nullptr ? nullptr : state->as_string();
}

// A missing responseId reads as not null, so callers treat it as a bound response.
bool response_is_null(const common::JsonValue& status) {
  const common::JsonValue* response = status.find("responseId");
  return response != nullptr && response->is_null();
}

}  // namespace

bool is_terminal_text_state(std::string_view state) {
  return state == "completed" || state == "cancelled" || state == "failed" ||
         state == "outcome_unknown";
}

// Shape checks come first, so the dereferenced finds below are reached only after all fifteen keys
// are known to exist.
common::Expected<void> validate_text_status(const common::JsonValue& status,
                                            const TextEventsBinding& binding) {
  const auto refuse = common::fail(kTextEventsInvalidFrame);
  if (!has_exact_keys(
          status, {"schemaVersion", "meetingId", "meetingNumber", "agentUserId", "agentRuntimeId",
                   "turnId", "speakerUserId", "speakerJoinedAt", "floorRevision", "state",
                   "responseId", "revision", "createdAt", "updatedAt", "reason"})) {
    return refuse;
  }
  if (!is_schema_version_one(status)) {
    return refuse;
  }
  const common::JsonValue& response = *status.find("responseId");
  const std::string* response_text = response.as_string();
  // A non-null responseId must be a text in canonical UUID form; a number or any other non-text
  // value is refused.
  if (!response.is_null() &&
      (response_text == nullptr || !realtime::is_canonical_uuid_text(*response_text))) {
    return refuse;
  }
  if (!matches_meeting_binding(status, binding)) {
    return refuse;
  }
  const auto revision = page_positive(status, "revision");
  const auto created = page_positive(status, "createdAt");
  const auto updated = page_positive(status, "updatedAt");
  // updatedAt may equal createdAt but never precede it.
  if (!revision || !created || !updated || *updated < *created) {
    return refuse;
  }
  const std::string* state = state_of(status);
  if (state == nullptr) {
    return refuse;
  }
  const common::JsonValue& reason = *status.find("reason");
  // Accepts on the first row that fits; the rows that share a state differ in rule or reason, so
  // at most one of them can fit.
  for (const StateRow& row : kStateRows) {
    if (fits_row(row, *state, response_text != nullptr, reason)) {
      return {};
    }
  }
  return refuse;
}

// Checks only the succession between the two statuses; each must already have passed
// validate_text_status on its own.
common::Expected<void> check_status_transition(const common::JsonValue& previous,
                                               const common::JsonValue& next) {
  const auto refuse = common::fail(kTextEventsInvalidFrame);
  // The identity fields and createdAt must be identical in both statuses.
  for (std::string_view key :
       {"meetingId", "meetingNumber", "agentUserId", "agentRuntimeId", "turnId", "speakerUserId",
        "speakerJoinedAt", "floorRevision", "createdAt"}) {
    if (!same_member(previous, next, key)) {
      return refuse;
    }
  }
  const auto old_revision = page_positive(previous, "revision");
  const auto new_revision = page_positive(next, "revision");
  const auto old_updated = page_positive(previous, "updatedAt");
  const auto new_updated = page_positive(next, "updatedAt");
  // revision and updatedAt may stay the same or grow, never shrink: revision 3 then 2 is refused.
  if (!old_revision || !new_revision || !old_updated || !new_updated ||
      *new_revision < *old_revision || *new_updated < *old_updated) {
    return refuse;
  }
  // Once a response id is bound, it must never change; a null one may become any id.
  if (!response_is_null(previous) && !same_member(previous, next, "responseId")) {
    return refuse;
  }
  // A revision names one status: it may be repeated, never changed. Key order does not count;
  // the sorted forms compare exactly because both statuses were validated (integers only).
  if (*new_revision == *old_revision &&
      common::to_sorted_json(previous) != common::to_sorted_json(next)) {
    return refuse;
  }
  const std::string* old_state = state_of(previous);
  const std::string* new_state = state_of(next);
  if (old_state == nullptr || new_state == nullptr) {
    return refuse;
  }
  // A terminal state is final: the next status must keep the same state and the same reason.
  if (is_terminal_text_state(*old_state)) {
    if (*new_state != *old_state || !same_member(previous, next, "reason")) {
      return refuse;
    }
    // Only an interrupted turn may learn its response afterwards.
    if (*old_state != "outcome_unknown" && response_is_null(previous) && !response_is_null(next)) {
      return refuse;
    }
  }
  // Among live states the only moves refused are going back: generating to accepted, and
  // cancel_requested to accepted or generating.
  if (*old_state == "generating" && *new_state == "accepted") {
    return refuse;
  }
  if (*old_state == "cancel_requested" &&
      (*new_state == "accepted" || *new_state == "generating")) {
    return refuse;
  }
  return {};
}

}  // namespace client::text_events
