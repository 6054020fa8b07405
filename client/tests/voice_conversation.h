// One whole voice conversation as the page holds it, every step a command through the dispatcher
// of an application built as start-up builds it, against the service double: sign in with the
// sign-in commands, open a direct session and wait for it, pull the answer's start and its three
// audio chunks (each acknowledged to the service), speak 30 microphone frames cut from the
// recorded fixture, end the spoken turn, type a turn and interrupt the answer. Shared by the
// end-to-end test and the voice_conversation program, which prints every reply.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "api/voice_events/voice_events_client.h"
#include "build_paths.h"
#include "client_test_support.h"
#include "common/base64.h"
#include "eventually.h"
#include "recorded_audio/recorded_fixtures.h"
#include "service_double.h"
#include "signin_test_support.h"
#include "temp_folder.h"
#include "test_pki.h"
#include "tls/verifying_context.h"
#include "voice_routes.h"
#include "websocket_listeners.h"

namespace voice_conversation {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::shell::Reply;

inline const std::string kRequestId = "3f2b8c1e-9d4a-4f6b-8e2c-000000000001";
inline const std::string kSessionId = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
inline const std::string kAgent = "agent_0123456789abcdef0123456789abcdef";
inline const std::string kModel = "gpt-realtime-2.1";
inline const std::string kTurnId = "7a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d";
inline constexpr std::size_t kMicFrames = 30;

// The double's user, as the sign-in answers it.
inline std::string double_subject() {
  std::string id;
  for (int i = 0; i < 20; ++i) {
    id += "a1";
  }
  return "marlect:usr_" + id;
}

// A websocket script action that sends this text.
inline json send_text(const std::string& text) {
  return test_support::send_text_action(text);
}

inline std::string delivery_id(int index) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "delivery-5d4c3b2a-1f0e-4d9c-8b7a-%012d", index);
  return buf;
}

// Audio chunk `index` of response r1, one sample each so that the answer's state takes them in a
// row; `pcm` is its Base64 audio.
inline std::string audio_chunk(int index, const std::string& pcm = "AAA=",
                               const std::string& session = kSessionId) {
  return R"({"type":"vq.direct.audio","schema_version":1,"session_id":")" + session +
         R"(","response_id":"r1","item_id":"i1","chunk_index":0,"chunk_count":1,)"
         R"("sample_offset":)" +
         std::to_string(index) + R"(,"pcm16_base64":")" + pcm + R"(","delivery_id":")" +
         delivery_id(index) + R"("})";
}

inline std::string created(const std::string& id = "r1") {
  return R"({"type":"response.created","response":{"id":")" + id + R"("}})";
}

// `count` microphone frames of 2400 samples cut from the recorded fixture's speech, as 16-bit
// PCM in Base64; empty when the fixture cannot be read.
inline std::vector<std::string> recorded_mic_frames(std::size_t count) {
  auto audio = client::animation::read_recorded_audio(build_paths::kClientResourceDir);
  std::vector<std::string> frames;
  if (!audio) {
    return frames;
  }
  const std::uint8_t* samples = audio->data() + client::animation::kRecordedHeaderSize;
  for (std::size_t f = 0; f < count; ++f) {
    std::vector<std::uint8_t> pcm;
    pcm.reserve(2400 * 2);
    for (std::size_t i = 0; i < 2400; ++i) {
      float value = 0;
      std::memcpy(&value, samples + 4 * (f * 2400 + i), 4);
      const auto sample = static_cast<std::int16_t>(
          std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
      const auto bits = static_cast<std::uint16_t>(sample);
      pcm.push_back(static_cast<std::uint8_t>(bits & 0xff));
      pcm.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    frames.push_back(common::base64_encode(pcm));
  }
  return frames;
}

// The double, its listeners and an application whose voice client reaches the double's wss
// listener (straight, as loopback always is) trusting the test CA.
class Conversation {
 public:
  // Every command and its reply, as it happens.
  using Log = std::function<void(const std::string& command, const std::string& reply)>;

  explicit Conversation(Log log) : log_(std::move(log)) {
    auto tls = common::tls::make_verifying_client_context(test_support::test_pki().ca_cert);
    if (!tls) {
      throw std::runtime_error("no TLS context");
    }
    tls_ = std::move(*tls);
    if (!t_.shell->create_window(t_.app->context().config.windows.at(0))) {
      throw std::runtime_error("no main window");
    }
    std::shared_ptr<client::ServiceClients> clients =
        t_.app->state<client::NativeServices>()->clients();
    // The product's timings, but for the bounds that only a fault should run out here: each
    // socket's open and each write get the tests' patience, so that a loaded machine cannot end
    // the conversation with a time-out; and no keepalive joins what the service reads, which the
    // test compares whole, however long the conversation takes.
    client::voice_events::VoiceEventsOptions options;
    options.connect_timeout = test_support::kPatience;
    options.write_timeout = test_support::kPatience;
    options.short_write_timeout = test_support::kPatience;
    options.keepalive_interval = std::chrono::hours(1);
    options.socket.tls = tls_.get();
    clients->voice_events = std::make_shared<client::voice_events::VoiceEventsClient>(
        "wss://127.0.0.1:" + std::to_string(listeners_.wss_port()), clients->auth_state,
        std::move(options));
  }

  // Runs the conversation; the steps that went wrong, none when it all went as the page expects.
  std::vector<std::string> run() {
    failures_.clear();
    const std::vector<std::string> mic = recorded_mic_frames(kMicFrames);
    expect(mic.size() == kMicFrames, "the recorded fixture gives 30 frames");

    // Signing in, as the page's sign-in flow does it.
    const Reply begun = call("auth_begin", ordered_json::object());
    expect(begun.kind == Reply::Kind::value, "auth_begin answers the new epoch");
    epoch_ = begun.kind == Reply::Kind::value ? json::parse(begun.json).get<std::uint32_t>() : 0;
    const ordered_json fetch{{"schemaVersion", 1},
                             {"op", "username"},
                             {"requestId", "0d7c6e52-3b1a-4f8e-9c2d-5a4b3c2d1e0f"},
                             {"authEpoch", epoch_},
                             {"bodyJson", R"({"username":"ann","password":"correct-horse-1","rememberMe":true})"},
                             {"bearer", nullptr}};
    const Reply fetched = call("auth_fetch", {{"request", fetch}});
    std::string token;
    if (fetched.kind == Reply::Kind::value) {
      const json answer = json::parse(fetched.json);
      if (answer.contains("setAuthToken") && answer["setAuthToken"].is_string()) {
        token = answer["setAuthToken"].get<std::string>();
      }
    }
    expect(!token.empty(), "auth_fetch signs in and hands over the token");
    const Reply installed =
        call("auth_install", {{"request",
                               {{"authEpoch", epoch_},
                                {"token", token},
                                {"expectedSubject", double_subject()}}}});
    expect(installed.kind == Reply::Kind::value, "auth_install installs the session");

    // The service's side: the answer's start and three chunks, a receipt for every frame, and a
    // cancel of r1 settled with its end.
    routes_.script(test_support::VoiceRoutes::direct_session(kAgent, kSessionId),
                   {{"events",
                     {{"actions", json::array({send_text(created()), send_text(audio_chunk(0)),
                                               send_text(audio_chunk(1)),
                                               send_text(audio_chunk(2))})}}},
                    {"receipt_rule", json::object()},
                    {"cancel_rule", {{"response", "r1"}, {"status", "cancelled"}}}});

    const ordered_json open{{"schemaVersion", 1},  {"requestId", kRequestId},
                            {"authEpoch", epoch_}, {"meetingNumber", nullptr},
                            {"sessionId", kSessionId}, {"modelId", kModel},
                            {"agentUserId", kAgent}, {"microphoneSource", "host"}};
    expect(call("voice_events_open", {{"request", open}}).kind == Reply::Kind::value,
           "voice_events_open registers the session");
    const Reply ready = call("voice_events_ready", key());
    expect(ready.kind == Reply::Kind::value &&
               ready.json == R"({"schemaVersion":1,"requestId":")" + kRequestId +
                                 R"(","authEpoch":)" + std::to_string(epoch_) + "}",
           "voice_events_ready echoes the key");

    // The answer as the page pulls it: null frames skipped, the start without timing, the chunks
    // with it.
    const std::vector<std::string> expected_types = {"response.created", "vq.direct.audio",
                                                     "vq.direct.audio", "vq.direct.audio"};
    for (std::size_t i = 0; i < expected_types.size(); ++i) {
      const ordered_json pulled = next_frame();
      const bool audio = expected_types[i] == "vq.direct.audio";
      expect(pulled.is_object() && pulled["frame"].is_object() &&
                 pulled["frame"].value("type", "") == expected_types[i] &&
                 pulled.contains("timing") == audio,
             "pull " + std::to_string(i) + " is " + expected_types[i] +
                 (audio ? " with timing" : " without timing"));
    }
    std::vector<std::string> acks;
    if (listeners_.wait_messages(0, 3)) {
      const auto connections = listeners_.connections();
      for (const auto& message : connections.at(0).messages) {
        const json parsed = json::parse(message.text, nullptr, false);
        if (parsed.is_object() && parsed.value("type", "") == "vq.direct.audio.accepted") {
          acks.push_back(parsed.value("delivery_id", ""));
        }
      }
    }
    expect(acks == std::vector<std::string>{delivery_id(0), delivery_id(1), delivery_id(2)},
           "the service read the three acknowledgements in order");
    log_("double", "acknowledged " + std::to_string(acks.size()) + " chunks");

    // The spoken turn: each frame resolves once the service's receipt has come.
    for (std::size_t i = 0; i < mic.size(); ++i) {
      const Reply sent = call("voice_events_mic",
                              {{"request",
                                {{"schemaVersion", 1},
                                 {"requestId", kRequestId},
                                 {"authEpoch", epoch_},
                                 {"sequence", i},
                                 {"sampleOffset", i * 2400},
                                 {"pcm16Base64", mic[i]}}}});
      expect(sent.kind == Reply::Kind::value && sent.json == "null",
             "microphone frame " + std::to_string(i) + " is received");
    }
    const Reply ended = call("voice_events_mic_end", {{"request",
                                                       {{"schemaVersion", 1},
                                                        {"requestId", kRequestId},
                                                        {"authEpoch", epoch_},
                                                        {"sequence", mic.size()}}}});
    expect(ended.kind == Reply::Kind::value && ended.json == "null", "the spoken turn ends");
    const Reply typed = call("voice_events_text", {{"request",
                                                    {{"schemaVersion", 1},
                                                     {"requestId", kRequestId},
                                                     {"authEpoch", epoch_},
                                                     {"turnId", kTurnId},
                                                     {"text", "你好，今天天气怎么样？"}}}});
    expect(typed.kind == Reply::Kind::value && typed.json == "null", "the typed turn is sent");
    const Reply interrupted = call("voice_events_interrupt", key());
    expect(interrupted.kind == Reply::Kind::value && interrupted.json == "null",
           "the interrupt settles the answer");
    const Reply closed = call("voice_events_close", key());
    expect(closed.kind == Reply::Kind::value, "voice_events_close closes the session");
    return failures_;
  }

  // The types (or "mic" for a frame, too long to be recorded whole) of what the service read on
  // the session's events socket.
  std::vector<std::string> service_read() {
    std::vector<std::string> out;
    const auto connections = listeners_.connections();
    for (const auto& message : connections.at(0).messages) {
      if (message.type != "text") {
        continue;
      }
      const json parsed = json::parse(message.text, nullptr, false);
      out.push_back(parsed.is_object() ? parsed.value("type", "?") : std::string("mic"));
    }
    return out;
  }

 private:
  ordered_json key() const {
    return {{"request", {{"requestId", kRequestId}, {"authEpoch", epoch_}}}};
  }

  // One command from the main window, answered within the patience of a slow machine.
  Reply call(const std::string& command, const ordered_json& args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    std::future<Reply> answer = promise->get_future();
    platform::shell::Call c;
    c.window = "main";
    c.command = command;
    c.payload = client_test::json_payload(args.dump());
    c.responder =
        platform::shell::Responder([promise](Reply r) { promise->set_value(std::move(r)); });
    t_.app->invoke(std::move(c));
    Reply reply = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready
                      ? answer.get()
                      : Reply::refused("no answer in time");
    log_(command, client_test::describe(reply));
    return reply;
  }

  // Pulls until a frame comes, as the page does after a null one.
  ordered_json next_frame() {
    for (int i = 0; i < 20; ++i) {
      const Reply reply = call("voice_events_next", key());
      if (reply.kind != Reply::Kind::value) {
        return nullptr;
      }
      ordered_json pulled = ordered_json::parse(reply.json);
      if (!pulled["frame"].is_null()) {
        return pulled;
      }
    }
    return nullptr;
  }

  void expect(bool held, const std::string& what) {
    if (!held) {
      failures_.push_back(what);
    }
  }

  Log log_;
  test_support::TempFolder folder_;
  test_support::ServiceDouble double_{folder_.path()};
  test_support::WebSocketListeners listeners_{double_};
  test_support::VoiceRoutes routes_{double_};
  client_test::TestApp t_ = signin_test::app_over_double(double_);
  common::tls::SslCtxPtr tls_;
  std::uint32_t epoch_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace voice_conversation
