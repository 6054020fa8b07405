// Helpers for the tests of the device media session: the services as the program builds them
// (without network traffic), with the direct-session registry on a hand-driven clock; a sign-in
// through the sign-in state's own install step; direct voice sessions registered as the session
// task leaves them once streaming; direct sessions booked from service answers; and the
// service's answer frames applied to a session's answer audio the way the session task does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/auth/auth_state.h"
#include "api/business/service_api_client.h"
#include "api/device_media/device_media.h"
#include "api/native_services.h"
#include "api/voice_events/response_audio_state.h"
#include "api/voice_events/server_frames.h"
#include "api/voice_events/voice_events_client.h"
#include "common/base64.h"
#include "common/clock.h"
#include "common/json_reader.h"
#include "kit/watch.h"
#include "neighbour_test_support.h"

namespace media_test {

inline const std::string kAgent = "agent_0123456789abcdef0123456789abcdef";
inline const std::string kModel = "gpt-realtime-2.1";

// The n-th canonical id of a kind: voice request ids, direct session ids, connection ids.
inline std::string numbered_id(const char* prefix, int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s-9d4a-4f6b-8e2c-%012d", prefix, n);
  return buf;
}
inline std::string voice_request_id(int n) {
  return numbered_id("3f2b8c1e", n);
}
inline std::string direct_session_id(int n) {
  return numbered_id("5d7e9f10", n);
}
inline std::string connection_id(int n) {
  return numbered_id("0c1d2e3f", n);
}

// PCM bytes that differ from their neighbours, so that a chunk shifted or cut anywhere no longer
// matches: byte i of an answer is (seed + i) * 7 mod 251.
inline std::vector<std::uint8_t> pcm_bytes(std::size_t from, std::size_t count,
                                           std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) {
    bytes[i] = static_cast<std::uint8_t>(((seed + from + i) * 7) % 251);
  }
  return bytes;
}

// The service's frames, as text.
inline std::string created_frame(const std::string& response_id) {
  return nlohmann::json{{"type", "response.created"}, {"response", {{"id", response_id}}}}.dump();
}
inline std::string done_frame(const std::string& response_id,
                              const std::string& status = "completed") {
  return nlohmann::json{{"type", "response.done"},
                        {"response", {{"id", response_id}, {"status", status}}}}
      .dump();
}
inline std::string audio_frame(const std::string& session_id, const std::string& response_id,
                               std::uint64_t sample_offset, const std::vector<std::uint8_t>& pcm,
                               std::uint64_t chunk_index = 0, std::uint64_t chunk_count = 1) {
  return nlohmann::json{{"type", "vq.direct.audio"},
                        {"schema_version", 1},
                        {"session_id", session_id},
                        {"response_id", response_id},
                        {"item_id", "item_1"},
                        {"chunk_index", chunk_index},
                        {"chunk_count", chunk_count},
                        {"sample_offset", sample_offset},
                        {"pcm16_base64", common::base64_encode(pcm)},
                        {"delivery_id", "delivery-0b7e1f52-3c4d-4e5f-9a6b-7c8d9e0f1a2b"}}
      .dump();
}

// A frame text through the session task's steps: parsed, checked, applied to the answer audio.
inline void apply_frame(client::voice_events::VoiceSession& session, const std::string& text) {
  auto parsed = common::parse_json(text, common::JsonMode::service_answer);
  if (!parsed) {
    throw std::runtime_error("unparsable frame: " + text);
  }
  auto checked = client::voice_events::check_server_frame(std::move(*parsed), text.size());
  if (!checked) {
    throw std::runtime_error("refused frame: " + text);
  }
  auto state = session.response_state->lock();
  if (state.poisoned()) {
    throw std::runtime_error("answer audio poisoned");
  }
  client::voice_events::handle_voice_response_frame(*state, *checked);
}

// One answer as the service streams it into a session: created, then audio chunks of one-chunk
// groups at consecutive sample offsets, then done.
class AnswerFeed {
 public:
  AnswerFeed(std::shared_ptr<client::voice_events::VoiceSession> session, std::string response_id,
             std::uint8_t seed = 1)
      : session_(std::move(session)), response_id_(std::move(response_id)), seed_(seed) {}

  const std::string& response_id() const { return response_id_; }
  std::size_t sent_bytes() const { return sent_; }

  void created() {
    sent_ = 0;
    apply_frame(*session_, created_frame(response_id_));
  }
  // The next `count` bytes of the answer (even, 2 to 36864).
  void audio(std::size_t count) {
    apply_frame(*session_, audio_frame(*session_->open_request.session_id, response_id_, sent_ / 2,
                                       pcm_bytes(sent_, count, seed_)));
    sent_ += count;
  }
  void done(const std::string& status = "completed") {
    apply_frame(*session_, done_frame(response_id_, status));
  }
  // The answer's bytes [from, from + count), as the device must send them.
  std::vector<std::uint8_t> bytes(std::size_t from, std::size_t count) const {
    return pcm_bytes(from, count, seed_);
  }

 private:
  std::shared_ptr<client::voice_events::VoiceSession> session_;
  std::string response_id_;
  std::uint8_t seed_;
  std::size_t sent_ = 0;
};

// The services of the program, signed out, with the epoch rotated once. The service API client
// is replaced by one whose direct-session registry runs on `clock`.
class MediaWorld {
 public:
  MediaWorld() : services(client::build_realtime_clients()) {
    if (!services.is_ready()) {
      throw std::runtime_error("services not built");
    }
    client::ServiceClients& clients = *services.clients();
    clients.api = client::api::new_service_api_client(clients.auth_state, {}, clock);
    epoch = client::auth::rotate_auth_epoch(auth()).value();
  }

  client::auth::AuthState& auth() { return *services.clients()->auth_state; }
  client::voice_events::VoiceEventsClient& voice() { return *services.clients()->voice_events; }
  client::api::DeviceMedia& direct_sessions() { return services.clients()->api->device_media(); }

  // Installs an identity under the current epoch through the sign-in state's install step.
  void sign_in(const std::string& subject = "marlect:user-1") {
    neighbour_test::sign_in(services.clients()->auth_state, epoch, "token-1", subject);
  }
  // auth_begin: a new epoch, the stale sessions closed. Answers the new epoch.
  std::uint32_t rotate() {
    epoch = client::auth_begin_body(services).value();
    return epoch;
  }

  // Voice session n, opened for direct session n with kModel, registered under its epoch (the
  // current one when empty) and streaming, as its task leaves it once the session socket is
  // open; with a terminal code stored and its closed flag set when asked.
  std::shared_ptr<client::voice_events::VoiceSession> add_voice(
      int n = 1, std::optional<common::Code> terminal_code = std::nullopt, bool closed = false,
      std::optional<std::uint32_t> at_epoch = std::nullopt) {
    client::voice_events::VoiceEventsOpenRequest request;
    request.schema_version = 1;
    request.request_id = voice_request_id(n);
    request.auth_epoch = at_epoch.value_or(epoch);
    request.session_id = direct_session_id(n);
    request.model_id = kModel;
    request.agent_user_id = kAgent;
    request.microphone_source = client::voice_events::MicrophoneSource::tessary;
    auto session = std::make_shared<client::voice_events::VoiceSession>(
        request, kit::make_watch(false).first,
        client::voice_events::make_voice_session_channels(neighbour_test::idle_executor()).first);
    session->connect_phase = client::voice_events::kConnectPhaseReady;
    if (closed) {
      session->closed.send(true);
    }
    if (terminal_code) {
      session->state.lock()->terminal_code = terminal_code;
    }
    voice().sessions().lock()->emplace(
        client::voice_events::VoiceSessionKey{request.auth_epoch, request.request_id}, session);
    return session;
  }

  // The service's answer opening direct session n, booked as api_request books it for a request
  // of `epoch` that started at `started` (now when empty).
  void record_direct(int n, const std::string& input_mode = "audio",
                     std::uint64_t remaining_ms = 60000,
                     std::optional<common::MonotonicClock::time_point> started = std::nullopt,
                     std::optional<std::uint32_t> at_epoch = std::nullopt) {
    const std::string path = "/api/agents/" + kAgent + "/direct-sessions";
    const std::string session_path = path + "/" + direct_session_id(n);
    const std::string text = nlohmann::json{
        {"sessionId", direct_session_id(n)},
        {"state", "active"},
        {"outputMode", "voice"},
        {"inputMode", input_mode},
        {"modelId", kModel},
        {"connection", {{"eventsUrl", session_path + "/events"}}},
        {"remainingMs",
         remaining_ms}}.dump();
    auto answer = common::parse_json(text, common::JsonMode::service_answer);
    client::api::record_direct_session(direct_sessions(), at_epoch.value_or(epoch), path,
                                       answer.value(), started.value_or(clock.now()));
  }

  common::ManualClock clock;
  client::NativeServices services;
  std::uint32_t epoch = 0;
};

// "ok", or the code of the failure.
inline std::string code_of(const auto& expected) {
  return expected ? std::string("ok") : std::string(expected.error().text());
}

}  // namespace media_test
