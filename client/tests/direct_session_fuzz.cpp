// Fuzz target for the direct-session record: a service answer booked into the registry the
// companion device link checks. The input's first byte picks the request path (the opening
// request, or the session's own path) and its epoch; the rest is the answer's body, read as the
// service API reads it. A record may come only from an answer that describes exactly the session
// of the path as active voice output, and it carries that answer's model, input mode and
// remaining time; a repeat of the answer never extends it, and forgetting the path removes it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/device_media/device_media.h"
#include "common/clock.h"
#include "common/json_reader.h"
#include "fuzz_check.h"

namespace {

using client::api::DeviceMedia;
using Clock = common::MonotonicClock;

constexpr std::string_view kAgent = "agent_0123456789abcdef0123456789abcdef";
constexpr std::string_view kAgentPath = "/api/agents/agent_0123456789abcdef0123456789abcdef";
constexpr std::string_view kSession = "6f1c2e4a-8b3d-4c5e-9f70-1a2b3c4d5e6f";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool opening = (data[0] & 1) != 0;
  const std::uint32_t epoch = data[0] >> 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto answer = common::parse_json(body, common::JsonMode::service_answer);
  if (!answer) {
    return 0;
  }
  const std::string start_path = std::string(kAgentPath) + "/direct-sessions";
  const std::string path = opening ? start_path : start_path + "/" + std::string(kSession);

  common::ManualClock clock(Clock::time_point(std::chrono::hours(1)));
  DeviceMedia media(clock);
  const Clock::time_point started = clock.now();
  client::api::record_direct_session(media, epoch, path, *answer, started);

  // Which session the booking is about: an opening answer names its own.
  std::string session(kSession);
  if (opening) {
    const std::string* named = answer->find_string("sessionId");
    if (named == nullptr) {
      check(media.sessions().lock()->empty());
      return 0;
    }
    session = *named;
  }
  const std::size_t held = media.sessions().lock()->size();
  check(held <= 1);
  const common::JsonValue* model = answer->find("modelId");
  if (held == 0) {
    return 0;
  }
  // The one record is this session's, and says what the answer said.
  const std::string session_path = start_path + "/" + session;
  check(answer->has_text("sessionId", session) && answer->has_text("state", "active") &&
        answer->has_text("outputMode", "voice"));
  const common::JsonValue* connection = answer->find("connection");
  check(connection != nullptr && connection->has_text("eventsUrl", session_path + "/events"));
  check(model != nullptr && model->as_string() != nullptr);
  const std::string model_id = *model->as_string();
  check(!model_id.empty() && model_id.size() <= 128);
  auto record = client::api::device_media_session(media, epoch, kAgent, session, model_id);
  check(record.has_value());
  check((*record)->agent_id == kAgent && (*record)->session_id == session);
  check((*record)->microphone_allowed == answer->has_text("inputMode", "audio"));
  check((*record)->microphone_allowed || answer->has_text("inputMode", "text"));
  const common::JsonValue::Integer* ms = answer->find("remainingMs")->as_integer();
  check(ms != nullptr && !ms->negative && ms->magnitude >= 1 && ms->magnitude <= 3900000);
  check((*record)->expiry - started == std::chrono::milliseconds(ms->magnitude));
  // Another epoch never sees it.
  check(!client::api::device_media_session(media, epoch + 1, kAgent, session, model_id));

  // The same answer read again in its last millisecond keeps the first expiry.
  clock.advance(std::chrono::milliseconds(ms->magnitude - 1));
  client::api::record_direct_session(media, epoch, path, *answer, clock.now());
  auto again = client::api::device_media_session(media, epoch, kAgent, session, model_id);
  check(again.has_value() && (*again)->expiry == (*record)->expiry);

  // At its expiry it is refused; forgotten, it is gone and its holders learn so.
  clock.advance(std::chrono::milliseconds(1));
  check(!client::api::device_media_session(media, epoch, kAgent, session, model_id));
  client::api::forget_direct_session(media, epoch, session_path + "/close");
  if (client::api::parse_direct_session_path(session_path)) {
    check(media.sessions().lock()->empty());
    check(!(*again)->active.load());
  }
  return 0;
}
