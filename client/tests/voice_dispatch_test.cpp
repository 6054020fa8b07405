// The dispatch of a voice session's socket messages, called directly on a registered session with
// a recording lane and a hand-driven clock: message kinds, the frame pipeline, interrupt and
// end-of-turn settlement, the event queue and its bounds, and the receipts socket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/auth/auth_state.h"
#include "api/voice_events/voice_dispatch.h"
#include "api/voice_events/voice_events_client.h"
#include "api/voice_events/voice_events_codes.h"
#include "common/clock.h"
#include "common/json_reader.h"
#include "kit/oneshot.h"
#include "kit/runtime.h"
#include "kit_test_support.h"
#include "neighbour_test_support.h"
#include "realtime_test_support.h"
#include "voice_uplink_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace client::voice_events;
using client::network::WebSocketError;
using client::network::WebSocketEvent;
using uplink_test::kSession;
using uplink_test::receipt_text;
using uplink_test::reply_of;
namespace auth = client::auth;
using OptionalCode = std::optional<common::Code>;

// Only handed to the client's constructor; the open command's actor is held in `held` and not run,
// so these tests feed socket events to the dispatch functions by hand.
constexpr const char* kEndpoint = "wss://127.0.0.1:1";
// A well-formed session id that differs from kSession; an audio chunk built with it belongs to
// another session, and the pipeline table expects that chunk to end a direct session as
// voice_events_invalid_frame.
const std::string kOtherSession = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e60";

// `direct` clears the meeting number and sets kSession and a model id on the request; `meeting`
// keeps the request as voice_request builds it.
enum class Kind { direct, meeting };

// Wraps a text payload as a socket event with no close code and no transport error, the form both
// dispatch entry points read frames from.
WebSocketEvent text(std::string data) {
  return WebSocketEvent{WebSocketEvent::Kind::text, std::move(data), std::nullopt, std::nullopt};
}

// Builds a payload-less event of any kind; close_code is filled only for close rows, and leaving
// it empty models a close without a status, which the tables expect to end like 1000.
WebSocketEvent message(WebSocketEvent::Kind kind, std::optional<std::uint16_t> close_code = {}) {
  return WebSocketEvent{kind, {}, close_code, std::nullopt};
}

// A transport failure of kind io; both the main and the receipts socket are expected to turn it
// into voice_events_socket_failed.
WebSocketEvent io_error() {
  return WebSocketEvent{WebSocketEvent::Kind::error,
                        {},
                        std::nullopt,
                        WebSocketError{WebSocketError::Kind::io, "reset", std::nullopt}};
}

// An empty result means the session carries on, shown as "go on", so every table can compare one
// string whether or not the event ended the session.
std::string show(const OptionalCode& code) {
  return code ? std::string(code->text()) : std::string("go on");
}

// Audio chunk `index` of response r1 (one sample each, so that the answer's state takes them in
// a row).
std::string audio_chunk(int index, const std::string& session = kSession) {
  // Every chunk is a whole group (chunk_index 0 of chunk_count 1) whose sample_offset is `index`,
  // and its delivery id is built from request_id(500 + index), so chunks of different indexes
  // carry different delivery ids; response_id "r1" matches created()'s default.
  return R"({"type":"vq.direct.audio","schema_version":1,"session_id":")" + session +
         R"(","response_id":"r1","item_id":"i1","chunk_index":0,"chunk_count":1,)"
         R"("sample_offset":)" +
         std::to_string(index) + R"(,"pcm16_base64":"AAA=","delivery_id":"delivery-)" +
         realtime_test::request_id(500 + index) + R"("})";
}

// A response.created holding only the response id; the default "r1" is the response that
// audio_chunk's frames belong to.
std::string created(const std::string& id = "r1") {
  return R"({"type":"response.created","response":{"id":")" + id + R"("}})";
}

// The status is written as given; the interrupt table uses "cancelled", "completed" and "failed"
// to see which ones settle a pending cancel.
std::string done(const std::string& id, const std::string& status) {
  return R"({"type":"response.done","response":{"id":")" + id + R"(","status":")" + status +
         R"("}})";
}

// The late error of a cancel: code response_not_active, naming the event id the cancel was written
// with.
std::string not_active_error(const std::string& event_id) {
  return R"({"type":"error","error":{"code":"response_not_active","event_id":")" + event_id +
         R"("}})";
}

// A frame of an unknown type whose text is exactly `bytes` long.
std::string frame_of_size(std::size_t bytes) {
  // `shell` is the frame with an empty pad, 25 characters long, so the pad gets bytes - 25
  // letters: frame_of_size(200) carries 175 'a's and its text is exactly 200 long; `bytes` must be
  // at least 25.
  const std::string shell = R"({"type":"x.pad","pad":""})";
  return R"({"type":"x.pad","pad":")" + std::string(bytes - shell.size(), 'a') + R"("})";
}

// An object holding arrays, `depth` containers deep in all.
std::string nested(std::size_t depth) {
  // The outer object counts as one container and each '[' as another, so nested(128) is the object
  // plus 127 arrays; the pipeline table expects 128 to pass and 129 to be refused.
  return R"({"type":"x.deep","v":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

// A signed-in state and one session registered by the open command (its actor held, not run),
// with the task's state, a recording lane and a hand-driven clock around it.
class Dispatch {
 public:
  // Each step throws on failure, so a row whose setup fails stops loudly instead of dispatching
  // into an empty session; the model argument only reaches the request for a direct session, which
  // is how EndOfTurn gets the explicit-commit model.
  explicit Dispatch(Kind kind, std::string model = "gpt-realtime-2.1") {
    auto built = auth::new_auth_state();
    if (!built) {
      throw std::runtime_error("new_auth_state failed");
    }
    auth_state = *built;
    // The epoch is kept because the session is looked up by request id and epoch, and the queue
    // rows later rotate the epoch away from it to make the session stale.
    epoch = auth::rotate_auth_epoch(*auth_state).value();
    neighbour_test::sign_in(auth_state, epoch);
    client = std::make_shared<VoiceEventsClient>(kEndpoint, auth_state);
    VoiceEventsOpenRequest request = realtime_test::voice_request(1, epoch);
    if (kind == Kind::direct) {
      request.meeting_number.reset();
      request.session_id = kSession;
      request.model_id = std::move(model);
    }
    // held.starter() takes the actor the open command would launch and keeps it from running, so
    // only the test's calls touch the session.
    auto opened = voice_events_open_impl(client, request, held.starter());
    if (!opened) {
      throw std::runtime_error("open failed: " + std::string(opened.error().text()));
    }
    auto found = find_voice_session(*client, {request.request_id, epoch});
    if (!found) {
      throw std::runtime_error("lookup failed");
    }
    session = *found;
    // The speech turn state is chosen by model id, so the explicit-commit model gets the state
    // whose "committed" frame ends a turn.
    task.speech = speech_turn_state_for(request.model_id);
    // The context is built only once the session has been found, which is why it sits in an
    // optional.
    context.emplace(VoiceDispatchContext{*client, *session, lane_write, lane_bound, clock});
  }

  // Runs one main-socket event through the coroutine to completion on `rt` and hands back its
  // code; an empty code means the session goes on.
  OptionalCode main(WebSocketEvent event) {
    return kit_test::run(rt, handle_main_socket_event(task, *context, std::move(event)));
  }
  OptionalCode main(std::string frame) { return main(text(std::move(frame))); }
  // The receipts handler is called directly and answers without the runtime, unlike the main
  // socket's coroutine.
  OptionalCode receipts(WebSocketEvent event) {
    return handle_receipts_socket_event(task, *session, std::move(event));
  }

  // Copies the records under the session's state lock, so the test inspects them without holding
  // the lock across later dispatches.
  std::vector<QueuedVoiceEvent> queued() {
    auto state = session->state.lock();
    return {state->events.begin(), state->events.end()};
  }
  // Takes the front record as a pull does.
  void pull_front() {
    // frame_len is subtracted before the pop so queued_bytes stays the sum of the queued frames'
    // lengths, the figure the queue tests compare; the queue must not be empty.
    auto state = session->state.lock();
    state->queued_bytes -= state->events.front().frame_len;
    state->events.pop_front();
  }
  // A record without a string "type" shows as "?", so a bad record fails the comparison instead of
  // throwing.
  std::vector<std::string> queued_types() {
    std::vector<std::string> types;
    for (const QueuedVoiceEvent& e : queued()) {
      types.push_back(e.frame.value("type", std::string("?")));
    }
    return types;
  }

  // A microphone frame written and waiting for its receipt; its reply stays with the test.
  uplink_test::Frame in_flight(std::uint64_t sequence) {
    // Marking the frame written puts it in flight on the task's uplink, where a receipt can pair
    // with it; the test keeps the reply receiver to see whether it was answered with success, a
    // code, or not at all.
    uplink_test::Frame f = uplink_test::frame(sequence);
    mark_mic_frame_written(task.uplink, std::move(f.command));
    return f;
  }

  std::shared_ptr<auth::AuthState> auth_state;
  std::uint32_t epoch = 0;
  std::shared_ptr<VoiceEventsClient> client;
  neighbour_test::HeldTasks held;
  std::shared_ptr<VoiceSession> session;
  VoiceTaskState task;
  // Advanced only by the tests; received_at and the audio arrival gaps are read from it.
  common::ManualClock clock;
  std::vector<std::string> lane_writes;
  // Runs at each lane write, before the write is recorded.
  std::function<void()> on_write;
  // What every lane write returns; the empty default lets the dispatch go on, and EndOfTurn swaps
  // in a timeout failure.
  MicLaneResult lane_answer = std::optional<common::JsonValue>();
  MicFrameWrite lane_write =
      [this](std::string message, std::optional<std::uint64_t> frame) -> kit::Task<MicLaneResult> {
    EXPECT_FALSE(frame.has_value());
    if (on_write) {
      on_write();
    }
    lane_writes.push_back(std::move(message));
    co_return lane_answer;
  };
  // Hands the writes back unchanged, so no time bound is put on them.
  MicWriteBound lane_bound = [](kit::Task<MicLaneResult> writes) { return writes; };
  std::optional<VoiceDispatchContext> context;  // once the session is registered
  // Declared last, so it is destroyed before the task state and context that its spawned work
  // refers to.
  kit::Runtime rt{kit_test::options(2)};
};

// Every non-text kind is judged on its own: close 1000 or no status closes, 1008 is a refused
// request, 4000 a socket failure, 1007 and binary an invalid frame, while ping and pong go on.
// None of them writes on the lane or queues a record.
TEST(MainSocket, MessageKindsOtherThanText) {
  struct Row {
    const char* name;
    WebSocketEvent event;
    std::string code;
  };
  const std::vector<Row> rows{
      {"close 1000", message(WebSocketEvent::Kind::close, 1000), "voice_events_closed"},
      {"close without a status", message(WebSocketEvent::Kind::close), "voice_events_closed"},
      {"close 1008", message(WebSocketEvent::Kind::close, 1008), "voice_events_request_failed"},
      {"close 4000", message(WebSocketEvent::Kind::close, 4000), "voice_events_socket_failed"},
      {"close 1007", message(WebSocketEvent::Kind::close, 1007), "voice_events_invalid_frame"},
      {"binary", message(WebSocketEvent::Kind::binary), "voice_events_invalid_frame"},
      {"end of the stream", message(WebSocketEvent::Kind::end), "voice_events_socket_failed"},
      {"transport error", io_error(), "voice_events_socket_failed"},
      {"ping", message(WebSocketEvent::Kind::ping), "go on"},
      {"pong", message(WebSocketEvent::Kind::pong), "go on"},
  };
  // A fresh session per row, so a session ended by one row cannot colour the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dispatch d(Kind::direct);
    EXPECT_EQ(show(d.main(row.event)), row.code);
    EXPECT_TRUE(d.lane_writes.empty());
    EXPECT_TRUE(d.queued().empty());
    if (row.code == "go on") {
      // The socket answered the ping itself; the session carries on with the next frame.
      EXPECT_EQ(show(d.main(created())), "go on");
      EXPECT_EQ(d.queued().size(), 1u);
    }
  }
}

// Each row first puts microphone frame 0 in flight, then feeds its frames in order; only the last
// one's code is judged, while the queue size counts every frame that got through, so a created()
// before a refused chunk leaves one record.
TEST(Pipeline, FramesThatEndTheSessionOrAreConsumed) {
  struct Row {
    const char* name;
    Kind kind;
    bool receipt_socket;
    std::vector<std::string> frames;  // the last one is judged
    std::string code;
    std::size_t queued;
  };
  const std::vector<Row> rows{
      {"audio chunk of another session",
       Kind::direct,
       false,
       {created(), audio_chunk(0, kOtherSession)},
       "voice_events_invalid_frame",
       1},
      {"audio chunk of this session", Kind::direct, false, {created(), audio_chunk(0)}, "go on", 2},
      {"audio chunk with a string session id in a meeting",
       Kind::meeting,
       false,
       {audio_chunk(0)},
       "voice_events_invalid_frame",
       0},
      {"audio chunk that breaks its rules",
       Kind::direct,
       false,
       {R"({"type":"vq.direct.audio","schema_version":2})"},
       "voice_events_invalid_frame",
       0},
      {"receipt on the main socket beside a receipts socket",
       Kind::direct,
       true,
       {receipt_text(0)},
       "voice_events_invalid_frame",
       0},
      {"receipt on the main socket of a meeting",
       Kind::meeting,
       false,
       {receipt_text(0)},
       "voice_events_invalid_frame",
       0},
      {"receipt on the main socket of a direct session",
       Kind::direct,
       false,
       {receipt_text(0)},
       "go on",
       0},
      {"receipt for another frame",
       Kind::direct,
       false,
       {receipt_text(1)},
       "voice_events_invalid_frame",
       0},
      {"not JSON", Kind::direct, false, {"{\"type\":"}, "voice_events_invalid_frame", 0},
      {"no type", Kind::direct, false, {R"({"kind":"x"})"}, "voice_events_invalid_frame", 0},
      {"an array", Kind::direct, false, {R"([{"type":"x"}])"}, "voice_events_invalid_frame", 0},
      {"nested 128 levels", Kind::direct, false, {nested(128)}, "go on", 1},
      {"nested 129 levels", Kind::direct, false, {nested(129)}, "voice_events_invalid_frame", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dispatch d(row.kind);
    // Set before any frame, since whether a receipt may come on the main socket depends on this
    // flag.
    d.task.uplink.receipt_stream_present = row.receipt_socket;
    uplink_test::Frame mic = d.in_flight(0);
    OptionalCode last;
    for (const std::string& frame : row.frames) {
      last = d.main(frame);
    }
    EXPECT_EQ(show(last), row.code);
    EXPECT_EQ(d.queued().size(), row.queued);
    // Only the consumed receipt row pairs with frame 0: its reply reads success and the uplink is
    // drained, while the record count stays at zero because receipts are never queued.
    if (std::string(row.name) == "receipt on the main socket of a direct session") {
      EXPECT_EQ(reply_of(mic.reply), "success");
      EXPECT_TRUE(is_mic_drained(d.task.uplink));
    }
  }
}

// Of a repeated key only the last value is kept, and the record is stored with its keys sorted at
// every level, yet frame_len stays the length of the received text, duplicate included.
TEST(Pipeline, ARepeatedKeyIsQueuedOnceWithItsLastValue) {
  Dispatch d(Kind::direct);
  const std::string frame = R"({"type":"x.note","n":1,"z":{"b":1,"a":2},"n":2})";
  EXPECT_EQ(show(d.main(frame)), "go on");
  std::vector<QueuedVoiceEvent> queued = d.queued();
  ASSERT_EQ(queued.size(), 1u);
  // Keys in ascending order at every level, as the page receives them.
  EXPECT_EQ(queued[0].frame.dump(), R"({"n":2,"type":"x.note","z":{"a":2,"b":1}})");
  EXPECT_EQ(queued[0].frame_len, frame.size());
}

// The cancel is installed by hand for `cancelled_id`. A done of r1 with status cancelled or
// completed answers it with success, clears the active response and remembers "cancel-1"; failed
// or no status ends the session and hands the same code to the cancel; a done of r1 while the
// cancel names r0 ends the session and drops the cancel's reply.
TEST(Interrupt, TheEndOfTheCancelledResponseSettlesIt) {
  struct Row {
    const char* name;
    std::string cancelled_id;  // the response the cancel was written for
    std::string done;
    std::string code;
    std::string reply;
  };
  const std::vector<Row> rows{
      {"cancelled", "r1", done("r1", "cancelled"), "go on", "success"},
      {"completed", "r1", done("r1", "completed"), "go on", "success"},
      {"failed", "r1", done("r1", "failed"), "voice_events_invalid_frame",
       "voice_events_invalid_frame"},
      {"no status", "r1", R"({"type":"response.done","response":{"id":"r1"}})",
       "voice_events_invalid_frame", "voice_events_invalid_frame"},
      {"cancel of another response", "r0", done("r1", "cancelled"), "voice_events_invalid_frame",
       "dropped"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dispatch d(Kind::direct);
    ASSERT_EQ(show(d.main(created("r1"))), "go on");
    EXPECT_EQ(d.task.active_response_id, "r1");
    // The sender goes into the cancel and the test keeps the receiver to read the answer.
    auto [reply, answer] = kit::make_oneshot<std::optional<common::Code>>();
    d.task.active_cancel = ActiveCancel{row.cancelled_id, "cancel-1", std::move(reply)};

    // The end of another response settles nothing.
    EXPECT_EQ(show(d.main(done("r9", "cancelled"))), "go on");
    EXPECT_TRUE(d.task.active_cancel.has_value());
    EXPECT_EQ(reply_of(answer), "waiting");

    EXPECT_EQ(show(d.main(row.done)), row.code);
    EXPECT_EQ(reply_of(answer), row.reply);
    EXPECT_FALSE(d.task.active_cancel.has_value());
    if (row.code == "go on") {
      EXPECT_FALSE(d.task.active_response_id.has_value());
      EXPECT_EQ(d.task.answered_cancel_event_id, "cancel-1");
      // Three records: the creation, r9's unrelated done and the settling done.
      EXPECT_EQ(d.queued_types(),
                (std::vector<std::string>{"response.created", "response.done", "response.done"}));
    } else {
      EXPECT_EQ(d.queued().size(), 2u);  // the frame that ends the session is not queued
      EXPECT_FALSE(d.task.answered_cancel_event_id.has_value());
    }
  }
}

// After a cancel is settled, only one error with code response_not_active and the remembered event
// id is swallowed: other ids or codes are queued for the page and leave the id remembered, the
// first match clears it without a record, and a second match is queued like any error.
TEST(Interrupt, TheLateErrorOfAnAnsweredCancelIsSwallowedOnce) {
  Dispatch d(Kind::direct);
  ASSERT_EQ(show(d.main(created("r1"))), "go on");
  auto [reply, answer] = kit::make_oneshot<std::optional<common::Code>>();
  d.task.active_cancel = ActiveCancel{"r1", "cancel-1", std::move(reply)};
  ASSERT_EQ(show(d.main(done("r1", "cancelled"))), "go on");
  ASSERT_EQ(reply_of(answer), "success");
  // Counts the creation and the settling done.
  const std::size_t before = d.queued().size();

  // Another cancel's error, or another code for this one, is the page's to see.
  EXPECT_EQ(show(d.main(not_active_error("cancel-2"))), "go on");
  EXPECT_EQ(show(d.main(R"({"type":"error","error":{"code":"other","event_id":"cancel-1"}})")),
            "go on");
  EXPECT_EQ(d.queued().size(), before + 2);
  EXPECT_EQ(d.task.answered_cancel_event_id, "cancel-1");

  EXPECT_EQ(show(d.main(not_active_error("cancel-1"))), "go on");
  EXPECT_EQ(d.queued().size(), before + 2);
  EXPECT_FALSE(d.task.answered_cancel_event_id.has_value());
  EXPECT_EQ(show(d.main(not_active_error("cancel-1"))), "go on");
  EXPECT_EQ(d.queued().size(), before + 3);
}

// With no active response to match, a done carrying no id is refused as an invalid frame, and the
// pending cancel's reply is dropped rather than given that code.
TEST(Interrupt, AnEndWithoutAnIdWhileNoResponseIsActiveDropsTheCancel) {
  Dispatch d(Kind::direct);
  auto [reply, answer] = kit::make_oneshot<std::optional<common::Code>>();
  d.task.active_cancel = ActiveCancel{"r1", "cancel-1", std::move(reply)};
  EXPECT_EQ(show(d.main(R"({"type":"response.done","response":{"status":"cancelled"}})")),
            "voice_events_invalid_frame");
  EXPECT_EQ(reply_of(answer), "dropped");
}

// The explicit-commit model, with a spoken item committed by the client and stopped by the
// service: its "committed" ends the turn.
class EndOfTurn : public ::testing::Test {
 protected:
  // Poses item-7 as spoken, committed by the client and stopped, with a commit deadline 15 s ahead
  // on the real steady clock; a microphone-end reply is parked in the task, and on_write notes
  // that reply's state at the lane write so the tests can order the write before the answer.
  EndOfTurn() {
    d.task.speech.active = true;
    d.task.speech.speech_item = "item-7";
    d.task.speech.stopped = true;
    d.task.speech.commit_deadline = kit::SteadyClock::now() + 15s;
    auto [reply, receiver] = kit::make_oneshot<std::optional<common::Code>>();
    d.task.parked_mic_end_reply = std::move(reply);
    parked = std::move(receiver);
    d.on_write = [this] { reply_at_write = reply_of(parked); };
  }

  // Names item-7, the spoken item set up above, so it ends that turn.
  const std::string committed = R"({"type":"input_audio_buffer.committed","item_id":"item-7"})";
  Dispatch d{Kind::direct, std::string(kExplicitCommitModel)};
  client::realtime::CommandReplyReceiver parked;
  std::string reply_at_write;
};

// The mute commit goes out while the parked end still waits; only after the write is the end
// answered with success, the turn marked muted, and the committed frame queued as the only record.
TEST_F(EndOfTurn, TheMuteCommitIsWrittenThenTheParkedEndIsAnswered) {
  EXPECT_EQ(show(d.main(committed)), "go on");
  ASSERT_EQ(d.lane_writes.size(), 1u);
  EXPECT_NE(d.lane_writes[0].find(R"("type":"input_audio_mute.commit")"), std::string::npos);
  EXPECT_EQ(reply_at_write, "waiting");
  EXPECT_EQ(reply_of(parked), "success");
  EXPECT_FALSE(d.task.parked_mic_end_reply.has_value());
  EXPECT_TRUE(d.task.speech.muted);
  EXPECT_EQ(d.queued_types(), (std::vector<std::string>{"input_audio_buffer.committed"}));
}

// The lane's timeout becomes the session's end; the committed frame is not queued and the parked
// end keeps waiting.
TEST_F(EndOfTurn, AFailedWriteEndsTheSessionAndLeavesTheEndParked) {
  d.lane_answer = common::fail(kVoiceEventsTimeout);
  EXPECT_EQ(show(d.main(committed)), "voice_events_timeout");
  EXPECT_EQ(reply_of(parked), "waiting");  // dropped with the task, never answered later
  EXPECT_TRUE(d.queued().empty());
}

// A committed frame for a turn the service had not stopped is out of order: the session ends as an
// invalid frame, nothing is written and the parked end still waits.
TEST_F(EndOfTurn, AnOutOfOrderItemEndsTheSession) {
  d.task.speech.stopped = false;
  EXPECT_EQ(show(d.main(committed)), "voice_events_invalid_frame");
  EXPECT_TRUE(d.lane_writes.empty());
  EXPECT_EQ(reply_of(parked), "waiting");
}

// A meeting session queues each accepted frame in arrival order, unknown types too; frame_len is
// the received text's length, blanks included (the last frame's spaces count), and queued_bytes is
// their sum.
TEST(Queue, FramesInArrivalOrderWithTheirLengthUnknownTypesIncluded) {
  Dispatch d(Kind::meeting);
  const std::vector<std::string> frames{created(), R"({"type":"x.unknown","v":[1,2.5,null]})",
                                        done("r1", "completed"),
                                        R"({ "type" : "session.updated" })"};
  for (const std::string& f : frames) {
    EXPECT_EQ(show(d.main(f)), "go on");
  }
  std::vector<QueuedVoiceEvent> queued = d.queued();
  ASSERT_EQ(queued.size(), frames.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(queued[i].frame_len, frames[i].size());
    EXPECT_FALSE(queued[i].response_applied);  // a meeting session has no answer-audio state
    total += frames[i].size();
  }
  EXPECT_EQ(d.queued_types(), (std::vector<std::string>{"response.created", "x.unknown",
                                                        "response.done", "session.updated"}));
  // The unknown frame's text already has sorted keys and no blanks, so its stored form reproduces
  // it, floats and null included.
  EXPECT_EQ(queued[1].frame.dump(), R"({"type":"x.unknown","v":[1,2.5,null]})");
  EXPECT_EQ(d.session->state.lock()->queued_bytes, total);
}

// A frame that finds the queue full (32 records, or its text past the byte bound) is neither
// queued nor an end: the task holds it, and once a pull has made room it goes in at the back,
// timed from then.
TEST(Queue, AFrameThatDoesNotFitIsHeldUntilAPullMakesRoom) {
  // `fits` tells whether the frame should go straight in; otherwise it must be held, leave the
  // queue and byte total untouched, and go in at the back only after a pull.
  struct Row {
    const char* name;
    std::function<void(Dispatch&)> fill;
    std::string frame;
    bool fits;
  };
  // 32 created() records reach the record bound, so a 33rd frame finds no room whatever its size.
  const auto thirty_two = [](Dispatch& d) {
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(show(d.main(created())), "go on") << i;
    }
  };
  // One record, and a byte total 144 below the bound.
  const auto bytes_144_below = [](Dispatch& d) {
    ASSERT_EQ(show(d.main(frame_of_size(200))), "go on");
    // Forcing the total sets the room to exactly 144 bytes whatever the 200-byte record's own
    // length; 145 exceeds it by one and is held, while 144 fills it to the bound exactly, showing
    // the bound is inclusive.
    d.session->state.lock()->queued_bytes = kMaxQueuedVoiceBytes - 144;
  };
  const std::vector<Row> rows{
      {"the 33rd record", thirty_two, audio_chunk(0), false},
      {"145 bytes with 144 left", bytes_144_below, frame_of_size(145), false},
      {"144 bytes with 144 left", bytes_144_below, frame_of_size(144), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dispatch d(Kind::direct);
    row.fill(d);
    const std::size_t before = d.queued().size();
    const std::uint64_t bytes = d.session->state.lock()->queued_bytes;
    // 5 ms pass before the frame arrives and 7 ms more before the retry, so a received_at equal to
    // the retry's time shows the held frame is timed from its queuing, not from its arrival.
    d.clock.advance(5ms);
    EXPECT_EQ(show(d.main(row.frame)), "go on");
    if (row.fits) {
      EXPECT_FALSE(d.task.held_event.has_value());
      EXPECT_EQ(d.queued().size(), before + 1);
      EXPECT_EQ(d.session->state.lock()->queued_bytes, kMaxQueuedVoiceBytes);
      continue;
    }
    ASSERT_TRUE(d.task.held_event.has_value());
    EXPECT_EQ(d.task.held_event->frame_len, row.frame.size());
    EXPECT_EQ(d.queued().size(), before);
    EXPECT_EQ(d.session->state.lock()->queued_bytes, bytes);
    // A retry while the queue is still full goes on and keeps the frame held.
    EXPECT_EQ(show(queue_held_event(d.task, *d.context)), "go on");
    EXPECT_TRUE(d.task.held_event.has_value()) << "still no room";

    // For the byte row the pull removes the 200-byte record, so the total drops from bound - 144
    // to bound - 344, leaving room for the 145-byte frame; the record count ends where it began,
    // one out and one in.
    d.pull_front();
    d.clock.advance(7ms);
    // Converted to the steady clock's duration so it compares with received_at.
    const kit::SteadyClock::time_point now =
        std::chrono::time_point_cast<kit::SteadyClock::duration>(d.clock.now());
    EXPECT_EQ(show(queue_held_event(d.task, *d.context)), "go on");
    EXPECT_FALSE(d.task.held_event.has_value());
    const std::vector<QueuedVoiceEvent> queued = d.queued();
    ASSERT_EQ(queued.size(), before);
    EXPECT_EQ(queued.back().frame, nlohmann::json::parse(row.frame));
    EXPECT_EQ(queued.back().received_at, now);
    // With nothing held a retry does nothing and goes on.
    EXPECT_EQ(show(queue_held_event(d.task, *d.context)), "go on") << "nothing is held";
    EXPECT_EQ(d.queued().size(), before);
  }
}

// A held frame is never queued into a session that has ended meanwhile: the end's code, and the
// frame goes with the session.
TEST(Queue, AHeldFrameMeetsTheSessionsEnd) {
  struct Row {
    const char* name;
    std::function<void(Dispatch&)> end;
    std::string code;
  };
  const std::vector<Row> rows{
      {"closed", [](Dispatch& d) { close_voice_session(*d.session, kVoiceEventsCancelled); },
       "voice_events_cancelled"},
      {"the sign-in changed", [](Dispatch& d) { auth::rotate_auth_epoch(*d.auth_state); },
       "voice_events_stale"},
      {"state lock broken", [](Dispatch& d) { neighbour_test::poison(d.session->state); },
       "voice_events_unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dispatch d(Kind::direct);
    for (int i = 0; i < 32; ++i) {
      ASSERT_EQ(show(d.main(created())), "go on") << i;
    }
    ASSERT_EQ(show(d.main(created("r2"))), "go on");
    ASSERT_TRUE(d.task.held_event.has_value());
    row.end(d);
    EXPECT_EQ(show(queue_held_event(d.task, *d.context)), row.code);
  }
}

// Records 0 to 5 are: creation, chunk 0, a non-audio frame, chunk 1, a second creation and its
// chunk 0. The first chunk of a response has no known gap; chunk 1 came 40.999 ms after chunk 0
// and its gap is 40, whole milliseconds cut down; the non-audio frame does not move the base, and
// a new creation restarts it.
TEST(Queue, AudioArrivalGapsRestartWithEachResponse) {
  Dispatch d(Kind::direct);
  ASSERT_EQ(show(d.main(created())), "go on");
  ASSERT_EQ(show(d.main(audio_chunk(0))), "go on");
  d.clock.advance(40ms);
  ASSERT_EQ(show(d.main(R"({"type":"x.between"})")), "go on");  // not audio: no effect
  d.clock.advance(999us);
  ASSERT_EQ(show(d.main(audio_chunk(1))), "go on");
  d.clock.advance(5ms);
  ASSERT_EQ(show(d.main(created())), "go on");
  ASSERT_EQ(show(d.main(audio_chunk(0))), "go on");

  std::vector<QueuedVoiceEvent> q = d.queued();
  ASSERT_EQ(q.size(), 6u);
  EXPECT_FALSE(q[1].arrival_gap_known);
  EXPECT_TRUE(q[3].arrival_gap_known);
  EXPECT_EQ(q[3].arrival_gap_ms, 40u);  // whole milliseconds
  EXPECT_EQ(q[3].received_at - q[1].received_at, 40999us);
  EXPECT_FALSE(q[5].arrival_gap_known);
  EXPECT_EQ(q[5].arrival_gap_ms, 0u);
}

// Each record of a direct session is applied to the answer-audio state and carries that state's
// generation: 1 for r1's creation and chunk, 2 after r2's creation, which also leaves r1's samples
// behind with an empty buffer.
TEST(Queue, TheAnswerStateGenerationTravelsWithEachRecordOfADirectSession) {
  Dispatch d(Kind::direct);
  ASSERT_EQ(show(d.main(created())), "go on");
  ASSERT_EQ(show(d.main(audio_chunk(0))), "go on");
  ASSERT_EQ(show(d.main(created("r2"))), "go on");
  std::vector<QueuedVoiceEvent> q = d.queued();
  ASSERT_EQ(q.size(), 3u);
  for (const QueuedVoiceEvent& e : q) {
    EXPECT_TRUE(e.response_applied);
  }
  EXPECT_EQ(q[0].response_generation, 1u);
  EXPECT_EQ(q[1].response_generation, 1u);
  EXPECT_EQ(q[2].response_generation, 2u);
  auto response = d.session->response_state->lock();
  EXPECT_EQ(response->active_response_id, "r2");
  EXPECT_TRUE(response->pcm.empty());
}

// Nothing is queued once the session is closed, stale or behind a poisoned lock; a close followed
// by a sign-in change reports stale, not cancelled.
TEST(Queue, AClosedSessionASignInChangeOrABrokenLockIsNeverQueuedInto) {
  struct Row {
    const char* name;
    std::function<void(Dispatch&)> before;
    std::string code;
  };
  const std::vector<Row> rows{
      {"closed", [](Dispatch& d) { close_voice_session(*d.session, kVoiceEventsCancelled); },
       "voice_events_cancelled"},
      {"closed, then the sign-in changed",
       [](Dispatch& d) {
         close_voice_session(*d.session, kVoiceEventsCancelled);
         auth::rotate_auth_epoch(*d.auth_state);
       },
       "voice_events_stale"},
      {"the sign-in changed", [](Dispatch& d) { auth::rotate_auth_epoch(*d.auth_state); },
       "voice_events_stale"},
      {"state lock broken", [](Dispatch& d) { neighbour_test::poison(d.session->state); },
       "voice_events_unavailable"},
      {"answer-audio lock broken",
       [](Dispatch& d) { neighbour_test::poison(*d.session->response_state); },
       "voice_events_unavailable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dispatch d(Kind::direct);
    row.before(d);
    EXPECT_EQ(show(d.main(created())), row.code);
    auto state = d.session->state.lock();
    // A poisoned lock cannot be read, so the empty queue is checked only for the other rows.
    if (!state.poisoned()) {
      EXPECT_TRUE(state->events.empty());
      EXPECT_EQ(state->queued_bytes, 0u);
    }
  }
}

// A lease on the delivery gate stands in for a device reading the answer: chunks of the response
// in progress pass, but a new response's creation must wait for the gate, so it is spawned instead
// of run to completion.
TEST(Queue, TheStartOfAnAnswerWaitsForTheDeliveryGate) {
  Dispatch d(Kind::direct);
  ASSERT_EQ(show(d.main(created())), "go on");
  // Held as a device's read of the answer holds it.
  std::optional<kit::Gate::Lease> held = d.session->delivery_gate.try_enter();
  ASSERT_TRUE(held.has_value());

  // A chunk of the answer in progress does not need the gate.
  ASSERT_EQ(show(d.main(audio_chunk(0))), "go on");

  auto result = std::make_shared<std::promise<OptionalCode>>();
  std::future<OptionalCode> finished = result->get_future();
  d.rt.spawn(handle_main_socket_event(d.task, *d.context, text(created("r2"))),
             [result](kit::Expected<OptionalCode, kit::TaskError> r) {
               // A task error is turned into kVoiceEventsActorFailed, so the promise always gets a
               // value.
               result->set_value(r ? *r : OptionalCode(kVoiceEventsActorFailed));
             });
  // Still blocked after 100 ms: r1 stays active and only two records are queued.
  EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(d.session->response_state->lock()->active_response_id, "r1");
  EXPECT_EQ(d.queued().size(), 2u);

  // Releasing the lease lets the waiting creation finish, making r2 active and queuing its frame
  // last.
  held.reset();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(show(finished.get()), "go on");
  EXPECT_EQ(d.session->response_state->lock()->active_response_id, "r2");
  EXPECT_EQ(d.queued_types().back(), "response.created");
}

TEST(ReceiptsSocket, MessageKinds) {
  // A receipt of frame 0 padded with leading blanks to `bytes`.
  auto padded = [](std::size_t bytes) {
    const std::string receipt = receipt_text(0);
    return std::string(bytes - receipt.size(), ' ') + receipt;
  };
  struct Row {
    const char* name;
    Kind kind;
    WebSocketEvent event;
    std::string code;
    std::string frame_reply;
  };
  // The receipt text bound is inclusive at 4096; text refused before pairing (too long, not JSON,
  // a meeting session, binary, closes, end, error) leaves frame 0's reply waiting, while a
  // readable receipt for another frame hands frame 0 the invalid-frame code. Nothing from this
  // socket is ever queued.
  const std::vector<Row> rows{
      {"4096 bytes", Kind::direct, text(padded(4096)), "go on", "success"},
      {"4097 bytes", Kind::direct, text(padded(4097)), "voice_events_invalid_frame", "waiting"},
      {"not JSON", Kind::direct, text("receipt"), "voice_events_invalid_frame", "waiting"},
      {"another frame's receipt", Kind::direct, text(receipt_text(1)), "voice_events_invalid_frame",
       "voice_events_invalid_frame"},
      {"in a meeting session", Kind::meeting, text(receipt_text(0)), "voice_events_invalid_frame",
       "waiting"},
      {"binary", Kind::direct, message(WebSocketEvent::Kind::binary), "voice_events_invalid_frame",
       "waiting"},
      {"close 1008", Kind::direct, message(WebSocketEvent::Kind::close, 1008),
       "voice_events_request_failed", "waiting"},
      {"close 1000", Kind::direct, message(WebSocketEvent::Kind::close, 1000),
       "voice_events_closed", "waiting"},
      {"end", Kind::direct, message(WebSocketEvent::Kind::end), "voice_events_socket_failed",
       "waiting"},
      {"error", Kind::direct, io_error(), "voice_events_socket_failed", "waiting"},
      {"ping", Kind::direct, message(WebSocketEvent::Kind::ping), "go on", "waiting"},
      {"pong", Kind::direct, message(WebSocketEvent::Kind::pong), "go on", "waiting"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Dispatch d(row.kind);
    d.task.uplink.receipt_stream_present = true;
    uplink_test::Frame mic = d.in_flight(0);
    EXPECT_EQ(show(d.receipts(row.event)), row.code);
    EXPECT_EQ(reply_of(mic.reply), row.frame_reply);
    EXPECT_TRUE(d.queued().empty());
  }
}

// A receipt with no frame in flight has nothing to pair with and ends the session as an invalid
// frame.
TEST(ReceiptsSocket, AReceiptWithNothingInFlightEndsTheSession) {
  Dispatch d(Kind::direct);
  d.task.uplink.receipt_stream_present = true;
  EXPECT_EQ(show(d.receipts(text(receipt_text(0)))), "voice_events_invalid_frame");
}

}  // namespace
