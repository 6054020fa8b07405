// The service route allow-list: path placeholders, the size limits, and the rows with their
// body rules.
#include "api/business/api_route.h"

#include <span>
#include <vector>

#include "api/business/api_error.h"
#include "api/business/character_configuration.h"
#include "api/business/character_memory.h"
#include "api/business/request_bodies.h"
#include "api/voice_events/realtime_ids.h"
#include "common/decimal_text.h"
#include "common/identifiers.h"
#include "common/uuid.h"

namespace client::api {

namespace {

using common::JsonValue;
using Segments = std::span<const std::string_view>;

// The path split at every "/": the leading "/" gives an empty first segment, and a trailing "/"
// or a "//" gives an empty segment that no row has.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) {
      return segments;
    }
    start = slash + 1;
  }
}

bool is_agent(std::string_view s) {
  return common::is_prefixed_id(s, "agent_");
}

// The canonical decimal text of 0 to 2147483647.
bool is_epoch(std::string_view s) {
  const auto value = common::parse_u64_decimal_text(s);
  return value && *value <= 2147483647u;
}

// Decimal digits without a leading zero, 1 to 2^53 - 1.
bool is_revision(std::string_view s) {
  const auto value = common::parse_u64_decimal_text(s);
  return value && *value >= 1 && *value <= kMaxBodyInteger;
}

bool placeholder_accepts(std::string_view name, std::string_view s) {
  if (name == "{agent}") {
    return is_agent(s);
  }
  if (name == "{user}") {
    return common::is_prefixed_id(s, "usr_");
  }
  if (name == "{meeting}") {
    return realtime::is_meeting_number(s);
  }
  if (name == "{session}" || name == "{turn}") {
    return common::is_canonical_uuid(s);
  }
  if (name == "{memreq}") {
    return common::is_canonical_uuid_v4(s);
  }
  return false;  // a placeholder no row uses
}

// The pattern's segments ("/"-separated; "{name}" a placeholder, anything else literal) match the
// segments one for one. An empty pattern matches no segment at all.
bool matches(std::string_view pattern, Segments segments) {
  if (pattern.empty()) {
    return segments.empty();
  }
  std::size_t start = 0;
  for (std::size_t i = 0;; ++i) {
    const std::size_t slash = pattern.find('/', start);
    const std::string_view piece = pattern.substr(start, slash - start);
    if (i == segments.size()) {
      return false;
    }
    const bool ok =
        piece.starts_with('{') ? placeholder_accepts(piece, segments[i]) : piece == segments[i];
    if (!ok) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return i + 1 == segments.size();
    }
    start = slash + 1;
  }
}

using BodyRule = bool (*)(const JsonValue&);

struct Row {
  std::string_view method;
  std::string_view path;
  BodyRule body;  // nullptr: the request carries no body
};

// The routes outside memory-debug and character configuration (those two are decided first,
// by their own rows below).
constexpr Row kRows[] = {
    {"GET", "/api/models", nullptr},
    {"GET", "/api/veltaro-models", nullptr},
    {"GET", "/api/agent-profiles", nullptr},
    {"POST", "/api/agent-profiles", validate_agent_profile_body},
    {"POST", "/api/agents/{agent}/direct-sessions", validate_direct_session_open_body},
    {"GET", "/api/agents/{agent}/direct-sessions/{session}", nullptr},
    {"POST", "/api/agents/{agent}/direct-sessions/{session}/close", nullptr},
    {"POST", "/api/agents/{agent}/direct-sessions/{session}/heartbeat", nullptr},
    {"GET", "/api/meetings/current", nullptr},
    {"POST", "/api/meetings", validate_meeting_create_body},
    {"GET", "/api/meetings/{meeting}", nullptr},
    {"POST", "/api/meetings/{meeting}/end", nullptr},
    {"POST", "/api/meetings/{meeting}/join", validate_meeting_join_body},
    {"PUT", "/api/meetings/{meeting}/hand", validate_hand_body},
    {"POST", "/api/meetings/{meeting}/leave", nullptr},
    {"PUT", "/api/meetings/{meeting}/floor", validate_floor_body},
    {"POST", "/api/meetings/{meeting}/invite", nullptr},
    {"POST", "/api/meetings/{meeting}/agents", validate_agent_invite_body},
    {"DELETE", "/api/meetings/{meeting}/participants/{user}", nullptr},
    {"DELETE", "/api/meetings/{meeting}/agents/{agent}", nullptr},
    {"POST", "/api/meetings/{meeting}/media/join", nullptr},
    {"GET", "/api/meetings/{meeting}/agents/{agent}/turn-scope", nullptr},
    {"POST", "/api/meetings/{meeting}/agents/{agent}/start", nullptr},
    {"POST", "/api/meetings/{meeting}/agents/{agent}/start-text", validate_start_text_body},
    {"PUT", "/api/meetings/{meeting}/agents/{agent}/model", validate_agent_model_body},
    {"POST", "/api/meetings/{meeting}/agents/{agent}/text-turns", validate_text_turn_body},
    {"GET", "/api/meetings/{meeting}/agents/{agent}/text-turns/{turn}", nullptr},
    {"POST", "/api/meetings/{meeting}/agents/{agent}/text-turns/{turn}/cancel",
     validate_text_turn_cancel_body},
};

// The rows under /api/agents/{agent}/memory-debug, by what follows "memory-debug". A row with
// `with_epoch` exists a second time with "/epochs/{epoch}" right after "memory-debug".
struct MemoryRow {
  std::string_view method;
  std::string_view rest;
  BodyRule body;
  bool with_epoch;
};

constexpr MemoryRow kMemoryRows[] = {
    {"GET", "", nullptr, true},
    {"POST", "", validate_memory_query_body, true},
    {"POST", "import", validate_memory_import_body, true},
    {"GET", "wipe", nullptr, false},
    {"POST", "wipe", validate_memory_wipe_body, false},
    {"GET", "requests/{memreq}", nullptr, true},
    {"GET", "import/requests/{memreq}", nullptr, true},
};

// The first five segments are "", "api", "agents", an {agent} and "memory-debug".
bool is_memory_debug_path(Segments s) {
  return s.size() >= 5 && s[0].empty() && s[1] == "api" && s[2] == "agents" && is_agent(s[3]) &&
         s[4] == "memory-debug";
}

// A memory-debug path ending in "/memory-debug/import", or in "/import" right after its epoch.
bool is_memory_import_path(std::string_view path, Segments s) {
  if (!is_memory_debug_path(s)) {
    return false;
  }
  return path.ends_with("/memory-debug/import") ||
         (s.size() == 8 && s[5] == "epochs" && is_epoch(s[6]) && s[7] == "import");
}

// Chosen from the method and the path alone, before any row is matched. Every limit above the
// 2048 bytes is for POST only.
std::size_t body_size_limit(std::string_view method, std::string_view path, Segments s) {
  if (method != "POST") {
    return 2048;
  }
  if (is_memory_import_path(path, s)) {
    return 48000;
  }
  if (is_memory_debug_path(s)) {
    return 8192;
  }
  if (configuration_route_model(path)) {
    return 16384;
  }
  if (path.ends_with("/text-turns")) {
    return 8192;
  }
  if (path.ends_with("/start-text") || path.ends_with("/cancel")) {
    return 1024;
  }
  return 2048;
}

// A row that takes no body needs none; a row with a rule needs a body the rule accepts.
bool body_fits(BodyRule rule, const std::optional<JsonValue>& body) {
  return rule == nullptr ? !body.has_value() : body.has_value() && rule(*body);
}

bool memory_route_accepts(std::string_view method, Segments s,
                          const std::optional<JsonValue>& body) {
  Segments rest = s.subspan(5);
  const bool with_epoch = !rest.empty() && rest[0] == "epochs";
  if (with_epoch) {
    if (rest.size() < 2 || !is_epoch(rest[1])) {
      return false;
    }
    rest = rest.subspan(2);
  }
  for (const MemoryRow& row : kMemoryRows) {
    if ((!with_epoch || row.with_epoch) && row.method == method && matches(row.rest, rest)) {
      return body_fits(row.body, body);
    }
  }
  return false;
}

// The configuration path itself takes GET and POST through its body rule; its history and
// revision forms take GET alone, without a body.
bool configuration_route_accepts(std::string_view method, std::string_view model, Segments s,
                                 const std::optional<JsonValue>& body) {
  if (s.size() == 6) {
    return validate_configuration_body(body ? &*body : nullptr, model, method);
  }
  return method == "GET" && !body;
}

bool route_accepts(const ApiRequest& request, Segments s, const std::optional<JsonValue>& body) {
  if (is_memory_debug_path(s)) {
    return memory_route_accepts(request.method, s, body);
  }
  if (auto model = configuration_route_model(request.path)) {
    return configuration_route_accepts(request.method, *model, s, body);
  }
  for (const Row& row : kRows) {
    if (row.method == request.method && matches(row.path, s)) {
      return body_fits(row.body, body);
    }
  }
  return false;
}

}  // namespace

std::optional<std::string_view> configuration_route_model(std::string_view path) {
  const std::vector<std::string_view> s = split_path(path);
  if (s.size() < 6 || s.size() > 8 || !s[0].empty() || s[1] != "api" || s[2] != "agents" ||
      !is_agent(s[3]) || s[4] != "configuration" || !common::is_realtime_model_id(s[5])) {
    return std::nullopt;
  }
  if ((s.size() == 7 && s[6] != "history") ||
      (s.size() == 8 && (s[6] != "revisions" || !is_revision(s[7])))) {
    return std::nullopt;
  }
  return s[5];
}

common::Expected<std::optional<JsonValue>> validate_api_route(const ApiRequest& request) {
  const auto refuse = common::fail(kApiRequestRejected);
  if (request.schema_version != 1 || request.auth_epoch == 0 ||
      !common::is_valid_uuid(request.request_id)) {
    return refuse;
  }
  // Nothing that would make a query, a fragment or an escape reaches the service.
  const std::string_view path = request.path;
  if (path.size() > 256 || path.find_first_of("#%?\\") != std::string_view::npos) {
    return refuse;
  }
  const std::vector<std::string_view> segments = split_path(path);
  std::optional<JsonValue> body;
  if (request.body_json) {
    // The limit applies to the raw text, so no larger body is ever parsed.
    if (request.body_json->size() > body_size_limit(request.method, path, segments)) {
      return refuse;
    }
    auto parsed = common::parse_json(*request.body_json);
    if (!parsed) {
      return refuse;
    }
    body = std::move(*parsed);
  }
  if (!route_accepts(request, segments, body)) {
    return refuse;
  }
  return body;
}

}  // namespace client::api
