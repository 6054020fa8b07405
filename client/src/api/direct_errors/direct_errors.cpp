// Refused direct-session starts and their codes.
#include "api/direct_errors/direct_errors.h"

#include <array>

#include "api/business/api_error.h"
#include "common/identifiers.h"
#include "common/json_reader.h"

namespace client::api {

namespace {

struct DirectRefusal {
  std::uint16_t status;
  std::string_view error;
  common::Code code;
};

constexpr std::array<DirectRefusal, 8> kDirectRefusals = {{
    {403, "direct_context_scope_mismatch", kApiDirectContextScopeMismatch},
    {409, "direct_cleanup_unconfirmed", kApiDirectCleanupUnconfirmed},
    {409, "gateway_identity_concurrency", kApiDirectIdentityConcurrency},
    {409, "character_config_revision_conflict", kApiCharacterConfigConflict},
    {429, "gateway_daily_quota", kApiDirectDailyQuota},
    {429, "gateway_start_rate_limit", kApiDirectStartRateLimit},
    {503, "direct_context_unavailable", kApiDirectContextUnavailable},
    {503, "direct_context_not_configured", kApiDirectContextNotConfigured},
}};

// The "error" text of a FixedFailure, or none.
const std::string* fixed_failure_text(const common::JsonValue& value) {
  if (const common::JsonValue::Object* object = value.as_object()) {
    if (object->size() == 1 && object->front().first == "error") {
      return object->front().second.as_string();
    }
    return nullptr;
  }
  if (const common::JsonValue::Array* array = value.as_array()) {
    return array->size() == 1 ? array->front().as_string() : nullptr;
  }
  return nullptr;
}

}  // namespace

bool is_direct_error_candidate(std::string_view path, std::string_view method,
                               std::uint16_t status) {
  if (method != "POST" || (status != 403 && status != 409 && status != 429 && status != 503)) {
    return false;
  }
  constexpr std::string_view kHead = "/api/agents/";
  constexpr std::string_view kTail = "/direct-sessions";
  if (!path.starts_with(kHead) || !path.ends_with(kTail) ||
      path.size() < kHead.size() + kTail.size()) {
    return false;
  }
  const std::string_view agent =
      path.substr(kHead.size(), path.size() - kHead.size() - kTail.size());
  return common::is_prefixed_id(agent, "agent_");
}

std::optional<common::Code> map_direct_error(std::uint16_t status, std::string_view body) {
  if (body.size() > kFixedFailureLimit) {
    return std::nullopt;
  }
  const auto value = common::parse_json(body, common::JsonMode::strict);
  if (!value) {
    return std::nullopt;
  }
  const std::string* error = fixed_failure_text(*value);
  if (error == nullptr) {
    return std::nullopt;
  }
  for (const DirectRefusal& refusal : kDirectRefusals) {
    if (refusal.status == status && refusal.error == *error) {
      return refusal.code;
    }
  }
  return std::nullopt;
}

}  // namespace client::api
