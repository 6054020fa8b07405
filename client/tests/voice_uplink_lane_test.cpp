// The microphone lane against the service double: a direct session's sockets opened by
// open_voice_socket, receipts answered by the double's receipt rule or scripted on the receipts
// socket, and writes held under a socket by a test stream where a receipt must come first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/voice_events/mic_receipt_lane.h"
#include "api/voice_events/mic_uplink.h"
#include "api/voice_events/open_voice_socket.h"
#include "api/voice_events/speech_turn_state.h"
#include "api/voice_events/voice_events_codes.h"
#include "common/json_reader.h"
#include "held_write_stream.h"
#include "realtime_test_support.h"
#include "voice_routes.h"
#include "voice_uplink_test_support.h"
#include "websocket_test_support.h"

namespace {

using namespace websocket_test;
using websocket_test::describe;
using namespace uplink_test;
using namespace std::chrono_literals;
using held_write_test::WriteHold;
using nlohmann::json;
using test_support::VoiceRoutes;
namespace voice = client::voice_events;
using voice::LaneMessage;
using voice::MicLaneResult;

// "ok", "ok with an early receipt", or the code.
std::string describe(const MicLaneResult& result) {
  if (!result) {
    return std::string(result.error().text());
  }
  return *result ? "ok with an early receipt" : "ok";
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A script's actions, each an object.
json actions(json first, json second = nullptr) {
  json list = json::array({std::move(first)});
  if (!second.is_null()) {
    list.push_back(std::move(second));
  }
  return list;
}

class MicLane : public WebSocketFixture {
 protected:
  // The session's script gains the events socket's answer headers: receipts always, the uplink
  // when asked. Opens the events socket, then the receipts socket when `receipts`; `hold_*` puts
  // a stream whose writes the test holds under that socket.
  void open_session(json script, bool receipts, bool uplink,
                    std::shared_ptr<WriteHold> hold_events = nullptr,
                    std::shared_ptr<WriteHold> hold_receipts = nullptr) {
    json headers = json::array();
    if (receipts) {
      headers.push_back({"X-Character-Mic-Receipts", "1"});
    }
    if (uplink) {
      headers.push_back({"X-Character-Mic-Uplink", "1"});
    }
    script["events"]["headers"] = headers;
    routes_.script(VoiceRoutes::direct_session(realtime_test::kAgent, kSession), script);

    auto events =
        open_voice(VoiceRoutes::direct_events(realtime_test::kAgent, kSession), hold_events);
    ASSERT_TRUE(events) << events.error().text();
    ASSERT_EQ(events->mic_receipts, receipts);
    main_ = std::move(events->socket);
    uplink_.uplink_accepted = events->mic_uplink;
    if (receipts) {
      auto opened =
          open_voice(VoiceRoutes::direct_receipts(realtime_test::kAgent, kSession), hold_receipts);
      ASSERT_TRUE(opened) << opened.error().text();
      receipts_ = std::move(opened->socket);
      uplink_.receipt_stream_present = true;
    }
  }

  common::Expected<voice::VoiceSocket> open_voice(const std::string& path,
                                                  const std::shared_ptr<WriteHold>& hold) {
    WebSocketOptions transport = options();
    if (hold) {
      transport.network->connect_direct = [port = listeners_.wss_port(), hold](std::string,
                                                                               std::uint16_t) {
        return held_write_test::held_write_stream(port, hold);
      };
    }
    return run(runtime_, voice::open_voice_socket(
                             "wss://127.0.0.1:" + std::to_string(listeners_.wss_port()), path,
                             bearer_, request_id_, session_, std::move(transport)));
  }

  WebSocket* receipts() { return receipts_ ? &receipts_ : nullptr; }

  kit::Task<MicLaneResult> lane(LaneMessage message, bool marked,
                                std::optional<std::uint64_t> frame_sequence = std::nullopt) {
    return voice::run_mic_receipt_lane(std::move(message), marked, main_, receipts(), uplink_,
                                       kSession, frame_sequence);
  }

  // A frame's writes as the session task makes them: through the lane, marked, with no bound.
  kit::Task<common::Expected<void>> pump(Frame& f) {
    voice::MicFrameWrite write = [this](std::string text, std::optional<std::uint64_t> sequence) {
      return lane(LaneMessage::text_message(std::move(text)), true, sequence);
    };
    voice::MicWriteBound bound = [](kit::Task<MicLaneResult> writes) { return writes; };
    return [](MicLane* self, MicFrameCommand command, voice::MicFrameWrite write,
              voice::MicWriteBound bound) -> kit::Task<common::Expected<void>> {
      const std::optional<std::string> session_id = kSession;
      kit::Task<common::Expected<void>> pumping =
          voice::pump_mic_frame(self->uplink_, self->speech_, session_id, std::move(command),
                                kit::SteadyClock::now(), write, bound, self->uplinked_);
      co_return co_await std::move(pumping);
    }(this, std::move(f.command), std::move(write), std::move(bound));
  }

  // Stands in for the frame dispatch, which reads receipts outside writes: takes one message of
  // the socket receipts come on and pairs it.
  common::Expected<void> read_receipt() {
    WebSocket& socket = receipts_ ? receipts_ : main_;
    const WebSocketEvent event = run(runtime_, socket.next());
    if (event.kind != WebSocketEvent::Kind::text) {
      ADD_FAILURE() << describe(event);
      return common::fail(voice::kVoiceEventsInvalidFrame);
    }
    auto value = common::parse_json(event.data, common::JsonMode::service_answer);
    if (!value) {
      ADD_FAILURE() << event.data;
      return common::fail(voice::kVoiceEventsInvalidFrame);
    }
    return voice::apply_mic_receipt(uplink_, *value, kSession);
  }

  // The messages the double recorded on connection `index`, as "text <its first 64 bytes>".
  std::vector<std::string> recorded(std::size_t index) {
    std::vector<std::string> out;
    const auto connections = listeners_.connections();
    for (const auto& message : connections.at(index).messages) {
      out.push_back(message.type + " " + message.head);
    }
    return out;
  }

  const std::string request_id_ = realtime_test::request_id(1);
  std::string bearer_ = "tok_0123456789";
  std::shared_ptr<voice::VoiceSession> session_ = std::make_shared<voice::VoiceSession>(
      realtime_test::voice_request(1, 1), kit::make_watch(false).first,
      voice::make_voice_session_channels(runtime_.executor()).first);
  VoiceRoutes routes_{double_};
  WebSocket main_;
  WebSocket receipts_;
  voice::MicUplink uplink_;
  voice::SpeechTurnState speech_ = voice::speech_turn_state_for(std::nullopt);
  std::atomic<std::uint64_t> uplinked_{0};
};

// Marked writes take the receipts socket only when the service accepted the uplink there.
TEST_F(MicLane, WritesGoWhereTheServiceAsked) {
  struct Case {
    bool receipts;
    bool uplink;
    bool marked;
    std::size_t connection;  // 0 events, 1 receipts
  };
  const Case cases[] = {
      {true, true, true, 1},   {true, true, false, 0},  {true, false, true, 0},
      {true, false, false, 0}, {false, false, true, 0},
  };
  std::size_t first = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.receipts) + std::to_string(c.uplink) + std::to_string(c.marked));
    main_ = WebSocket();
    receipts_ = WebSocket();
    uplink_ = voice::MicUplink();
    open_session(json::object(), c.receipts, c.uplink);
    EXPECT_EQ(describe(run(runtime_, lane(LaneMessage::text_message("hello"), c.marked))), "ok");
    ASSERT_TRUE(listeners_.wait_messages(first + c.connection, 1));
    EXPECT_EQ(recorded(first + c.connection), std::vector<std::string>{"text hello"});
    if (c.receipts) {
      EXPECT_TRUE(recorded(first + 1 - c.connection).empty());
    }
    first += c.receipts ? 2 : 1;
  }
}

// Frames go out in order on the receipts socket; the double answers each, and each receipt
// settles its own frame, whether the lane of a later write or the dispatch reads it.
TEST_F(MicLane, ReceiptsPairInOrderWithTheFramesWritten) {
  open_session({{"receipt_rule", json::object()}}, true, true);
  std::vector<Frame> frames;
  for (std::uint64_t n = 0; n < 4; ++n) {
    frames.push_back(frame(n));
  }
  for (std::uint64_t n = 0; n < 4; ++n) {
    ASSERT_TRUE(run(runtime_, pump(frames[n])));
    EXPECT_EQ(uplinked_.load(), n + 1);
    EXPECT_EQ(uplink_.next_sequence, n + 1);
  }
  while (!uplink_.in_flight.empty()) {
    ASSERT_TRUE(read_receipt());
  }
  for (Frame& f : frames) {
    EXPECT_EQ(reply_of(f.reply), "success");
  }
  ASSERT_TRUE(listeners_.wait_messages(1, 4));
  const std::string start = R"({"pcm16_base64":"PCM","sample_offset":7200,)";
  EXPECT_EQ(listeners_.connections().at(1).messages.at(3).head.substr(0, start.size()), start);
  EXPECT_TRUE(recorded(0).empty());
}

// The double's receipt rule, on a session without a receipts socket (its receipts come on the
// events socket): every bend the rule offers, and what pairing makes of it.
TEST_F(MicLane, TheDoublesReceiptRuleBendsTheAnswers) {
  struct Case {
    const char* name;
    json rule;
    std::size_t receipts;              // read after the four frames are written
    std::vector<std::string> replies;  // of frames 0 to 3
  };
  const std::string invalid = "voice_events_invalid_frame";
  const std::vector<Case> cases{
      {"plain", json::object(), 4, {"success", "success", "success", "success"}},
      {"delayed", {{"delay", 0.05}}, 4, {"success", "success", "success", "success"}},
      {"withheld in the middle",
       {{"withhold", json::array({1})}},
       2,
       {"success", invalid, "waiting", "waiting"}},
      {"withheld last",
       {{"withhold", json::array({3})}},
       3,
       {"success", "success", "success", "waiting"}},
      {"reordered", {{"reorder", true}}, 1, {invalid, "waiting", "waiting", "waiting"}},
      {"duplicated", {{"duplicate", true}}, 2, {"success", invalid, "waiting", "waiting"}},
      {"a sixth member",
       {{"alter", {{"sequence", 1}, {"change", "sixth_member"}}}},
       2,
       {"success", invalid, "waiting", "waiting"}},
      {"schema_version 2",
       {{"alter", {{"sequence", 1}, {"change", "schema_version_2"}}}},
       2,
       {"success", invalid, "waiting", "waiting"}},
      {"schema_version 1.0",
       {{"alter", {{"sequence", 0}, {"change", "schema_version_1.0"}}}},
       1,
       {invalid, "waiting", "waiting", "waiting"}},
      {"offset off by one",
       {{"alter", {{"sequence", 2}, {"change", "offset"}}}},
       3,
       {"success", "success", invalid, "waiting"}},
      {"ahead", {{"ahead", true}}, 4, {"success", "success", "success", "success"}},
  };
  std::size_t connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    main_ = WebSocket();
    uplink_ = voice::MicUplink();
    open_session({{"receipt_rule", c.rule}}, false, false);
    std::vector<Frame> frames;
    for (std::uint64_t n = 0; n < 4; ++n) {
      frames.push_back(frame(n));
      ASSERT_TRUE(run(runtime_, pump(frames.back())));
    }
    ASSERT_TRUE(listeners_.wait_messages(connection++, 4));
    for (std::size_t read = 0; read < c.receipts; ++read) {
      if (!read_receipt()) {
        break;
      }
    }
    for (std::size_t n = 0; n < 4; ++n) {
      EXPECT_EQ(reply_of(frames[n].reply), c.replies[n]) << "frame " << n;
    }
  }
}

// A receipt that the service sends before the frame's write has been seen to complete is held
// and applied once it has: the double sends frame 1's receipt ahead, with frame 0's, and frame
// 1's write waits under the receipts socket until the lane has taken that receipt.
TEST_F(MicLane, AnEarlyReceiptIsHeldThenApplied) {
  auto hold = std::make_shared<WriteHold>(false);
  open_session({{"receipt_rule", {{"ahead", true}}}}, true, true, nullptr, hold);
  Frame first = frame(0);
  ASSERT_TRUE(run(runtime_, pump(first)));
  while (!uplink_.in_flight.empty()) {
    ASSERT_TRUE(read_receipt());
  }
  ASSERT_EQ(reply_of(first.reply), "success");
  // Frame 1's receipt is here before frame 1 is written.
  ASSERT_TRUE(eventually([&] { return receipts_.ready(); }));

  hold->hold();
  Frame second = frame(1);
  auto pumped = std::async(std::launch::async, [&] { return run(runtime_, pump(second)); });
  ASSERT_TRUE(eventually([&] { return hold->held() == 1 && !receipts_.ready(); }));
  EXPECT_EQ(reply_of(second.reply), "waiting");
  EXPECT_EQ(uplinked_.load(), 1u);
  hold->release();
  EXPECT_TRUE(pumped.get());
  EXPECT_EQ(reply_of(second.reply), "success");
  EXPECT_EQ(uplinked_.load(), 2u);
  EXPECT_TRUE(voice::is_mic_drained(uplink_));
}

// What comes on the receipts socket while a write is held on the events socket, with frame 0 in
// flight: the lane takes every event and either goes on until the write completes or ends.
TEST_F(MicLane, ReceiptsSocketEventsDuringAWrite) {
  const std::string exact = receipt_text(0) + std::string(4096 - receipt_text(0).size(), ' ');
  struct Case {
    const char* name;
    json actions;
    bool in_flight;
    std::string lane;
    std::string reply;
  };
  const std::string invalid = "voice_events_invalid_frame";
  const std::vector<Case> cases{
      {"a receipt of 4096 bytes", actions({{"text_hex", hex(exact)}}), true, "ok", "success"},
      {"a receipt of 4097 bytes", actions({{"text_hex", hex(exact + " ")}}), true, invalid,
       "waiting"},
      {"a ping, then the receipt", actions({{"ping", "p"}}, {{"text_hex", hex(receipt_text(0))}}),
       true, "ok", "success"},
      {"a binary message", actions({{"binary", 3}}), true, invalid, "waiting"},
      {"text that is no JSON", actions({{"text", 3}}), true, invalid, "waiting"},
      {"another frame's receipt", actions({{"text_hex", hex(receipt_text(1))}}), true, invalid,
       invalid},
      {"a receipt with nothing in flight", actions({{"text_hex", hex(receipt_text(0))}}), false,
       invalid, "waiting"},
      {"close 1008", actions({{"close", 1008}}), true, "voice_events_request_failed", "waiting"},
      {"close 1011", actions({{"close", 1011}}), true, "voice_events_socket_failed", "waiting"},
      {"close 1000", actions({{"close", 1000}}), true, "voice_events_closed", "waiting"},
      {"an abrupt end", actions({{"abort", true}}), true, "voice_events_socket_failed", "waiting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto hold = std::make_shared<WriteHold>(false);
    main_ = WebSocket();
    receipts_ = WebSocket();
    uplink_ = voice::MicUplink();
    open_session({{"receipts", {{"actions", c.actions}}}}, true, false, hold);
    Frame f = frame(0);
    if (c.in_flight) {
      voice::mark_mic_frame_written(uplink_, std::move(f.command));
    }
    hold->hold();
    auto written = std::async(std::launch::async, [&] {
      return run(runtime_, lane(LaneMessage::text_message("x"), false));
    });
    // The write goes out once the lane has settled the frame, or the lane has ended.
    ASSERT_TRUE(eventually(
        [&] { return f.reply.is_ready() || written.wait_for(0s) == std::future_status::ready; }));
    hold->release();
    EXPECT_EQ(describe(written.get()), c.lane);
    EXPECT_EQ(reply_of(f.reply), c.reply);
  }
}

}  // namespace
