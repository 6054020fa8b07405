// The voice session task: start-up, the loop with its select, the steps of each arm, and the
// ending that drops whatever the task still holds.
//
// Why every wait here is kit::wait_in_order and never Asio's awaitable `||` or kit::race over
// channel receives: with two receives ready at once, the first operand of such a race wins while
// the second one has taken its item as well, which is lost; and `||` answers the first completion
// handler to run rather than the first arm in order, then waits for every loser, even one that
// ignores cancellation. An ordered wait only looks at its sources, so the winner alone takes what
// it holds, and a sign-in change always beats a close, a close the deadline, the deadline work.
#include "api/voice_events/voice_session_task.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/voice_events/client_events.h"
#include "api/voice_events/mic_receipt_lane.h"
#include "api/voice_events/mic_uplink.h"
#include "api/voice_events/open_voice_socket.h"
#include "api/voice_events/voice_dispatch.h"
#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_records.h"
#include "api/voice_events/voice_socket_codes.h"
#include "common/clock.h"
#include "kit/notifier.h"
#include "kit/oneshot.h"
#include "kit/ordered_wait.h"
#include "kit/time.h"
#include "network/websocket/websocket.h"

namespace client::voice_events {

namespace {

using OptionalCode = std::optional<common::Code>;
using network::WebSocket;
using network::WebSocketEvent;

constexpr std::string_view kEventsTail = "/events";

// A source that takes part in a select only while its arm is enabled; a disabled one is never
// ready and sleeps until the wait ends.
template <class S>
class ArmSource {
 public:
  ArmSource(bool enabled, S source) : enabled_(enabled), source_(std::move(source)) {}
  bool ready() { return enabled_ && source_.ready(); }
  kit::Task<void> wake() {
    if (enabled_) {
      co_await source_.wake();
    } else {
      kit::Notifier never;
      co_await never.notified();
    }
  }

 private:
  bool enabled_;
  S source_;
};

struct SessionRun;

// The keepalive's next tick, in a direct session; a meeting session's never comes.
class KeepaliveSource {
 public:
  explicit KeepaliveSource(SessionRun& run) : run_(&run) {}
  bool ready() const;
  kit::Task<void> wake();

 private:
  SessionRun* run_;
};

// What a child of a wait leaves for its parent: the failure it threw. Its frame ends when the
// sender of `gone` it holds is dropped.
struct ChildEnd {
  std::exception_ptr failure;
};

template <class T>
kit::Task<T> watched(kit::Task<T> work, std::shared_ptr<ChildEnd> end,
                     kit::OneShotSender<bool> gone) {
  (void)gone;  // held until this frame is gone
  try {
    co_return co_await std::move(work);
  } catch (...) {
    end->failure = std::current_exception();
    throw;
  }
}

// Everything one run holds.
struct SessionRun {
  SessionRun(VoiceSessionTaskInputs& in, kit::Executor task_strand)
      : inputs(in),
        client(in.client),
        session(*in.session),
        request(in.request),
        strand(std::move(task_strand)) {}

  VoiceSessionTaskInputs& inputs;
  VoiceEventsClient& client;
  VoiceSession& session;
  const VoiceEventsOpenRequest& request;
  kit::Executor strand;
  common::SteadyClock clock;

  std::string events_path;
  std::optional<WebSocket> main;
  std::optional<WebSocket> receipts;
  VoiceTaskState task;
  std::optional<VoiceCommand> pending_command;
  // The keepalive, and the wait for its next tick.
  std::shared_ptr<kit::Interval> keepalive;
  std::optional<kit::ChildTask<void>> next_tick;

  bool direct() const { return request.session_id.has_value(); }
  const std::string& session_id_text() const {
    static const std::string none;
    return request.session_id ? *request.session_id : none;
  }
  WebSocket* receipts_socket() { return receipts ? &*receipts : nullptr; }
  kit::SteadyClock::time_point now() const { return kit::SteadyClock::now(); }
  bool epoch_current() { return auth::auth_epoch_is_current(client.auth_state(), request.auth_epoch); }
  common::Code end_code() { return voice_session_end_code(client, request.auth_epoch); }
};

// Runs `work` as a child of a wait that looks, in this order, at the sign-in change and the
// session's close (only when raced), the work, and its bound: "voice_events_stale",
// "voice_events_cancelled", the work's value, "voice_events_timeout". A work that loses is
// cancelled and waited for until it has unwound, since it borrows the run's sockets and state; a
// work that threw passes its failure on to this task.
template <class T>
kit::Task<common::Expected<T>> race_child(SessionRun& run, kit::Task<T> work,
                                          kit::SteadyClock::time_point limit, bool raced) {
  auto end = std::make_shared<ChildEnd>();
  auto [gone_tx, gone_rx] = kit::make_oneshot<bool>();
  kit::ChildTask<T> child =
      kit::spawn_child(run.strand, watched(std::move(work), end, std::move(gone_tx)));
  std::size_t winner = 0;
  if (raced) {
    kit::Task<std::size_t> waiting =
        kit::wait_in_order(kit::changed(run.inputs.auth_changes), kit::changed(run.inputs.closed),
                           kit::finished(child), kit::reached(limit));
    winner = co_await std::move(waiting);
  } else {
    kit::Task<std::size_t> waiting = kit::wait_in_order(kit::finished(child), kit::reached(limit));
    winner = 2 + co_await std::move(waiting);
  }
  if (winner != 2) {
    child.drop();
    kit::Task<kit::Expected<bool, kit::Closed>> unwinding = gone_rx.receive();
    co_await std::move(unwinding);
    co_return common::fail(winner == 0   ? kVoiceEventsStale
                           : winner == 1 ? kVoiceEventsCancelled
                                         : kVoiceEventsTimeout);
  }
  typename kit::ChildTask<T>::Result result = child.take();
  if (!result) {
    kit::Task<kit::Expected<bool, kit::Closed>> unwinding = gone_rx.receive();
    co_await std::move(unwinding);
    if (end->failure) {
      std::rethrow_exception(end->failure);
    }
    throw std::runtime_error("a child of the voice session's wait was dropped unrun");
  }
  co_return std::move(*result);
}

// One write through the microphone lane, unbounded: `marked` sends it on the receipts socket when
// the service takes the uplink there; frame_sequence names the frame it carries.
kit::Task<MicLaneResult> lane(SessionRun& run, LaneMessage message, bool marked,
                              std::optional<std::uint64_t> frame_sequence) {
  return run_mic_receipt_lane(std::move(message), marked, *run.main, run.receipts_socket(),
                              run.task.uplink, run.session_id_text(), frame_sequence);
}

// Writes under the long bound, raced or not.
kit::Task<MicLaneResult> bounded(SessionRun& run, kit::Task<MicLaneResult> writes, bool raced) {
  kit::Task<common::Expected<MicLaneResult>> racing =
      race_child(run, std::move(writes), run.now() + run.client.write_timeout(), raced);
  common::Expected<MicLaneResult> written = co_await std::move(racing);
  if (!written) {
    co_return common::fail(written.error());
  }
  co_return std::move(*written);
}

// One write through the lane under the long bound.
kit::Task<MicLaneResult> lane_write(SessionRun& run, LaneMessage message, bool marked,
                                    bool raced) {
  return bounded(run, lane(run, std::move(message), marked, std::nullopt), raced);
}

// Queues the messages on the socket itself and waits until they are written, under one bound. No
// code: written.
kit::Task<OptionalCode> write_direct(SessionRun& run, WebSocket& socket,
                                     std::vector<LaneMessage> messages,
                                     kit::SteadyClock::duration bound, bool raced) {
  const kit::SteadyClock::time_point limit = run.now() + bound;
  for (LaneMessage& message : messages) {
    auto queued = message.ping ? socket.ping() : socket.send_text(std::move(message.text));
    if (!queued) {
      co_return voice_socket_error_code(queued.error());
    }
  }
  using Flushed = common::Expected<void, network::WebSocketError>;
  kit::Task<common::Expected<Flushed>> racing = race_child(run, socket.flush(), limit, raced);
  common::Expected<Flushed> flushed = co_await std::move(racing);
  if (!flushed) {
    co_return flushed.error();
  }
  if (!*flushed) {
    co_return voice_socket_error_code(flushed->error());
  }
  co_return std::nullopt;
}

// The written text of a client event, as a message.
common::Expected<LaneMessage> message_of(const ClientEvent& event) {
  common::Expected<std::string> text = write_client_event(event);
  if (!text) {
    return common::fail(text.error());
  }
  return LaneMessage::text_message(std::move(*text));
}

// Opens one socket of the session, racing the sign-in change, the close and the open bounded by
// the connect timeout, whose expiry is named by the phase the open had reached.
kit::Task<common::Expected<VoiceSocket>> connect(SessionRun& run, std::string path) {
  network::WebSocketOptions transport = run.client.socket_options();
  // Beast allows one read and one write at a time, both on one strand: the task's.
  transport.executor = run.strand;
  std::optional<std::string> channel;
  if (run.direct()) {
    channel = run.request.request_id;
  }
  std::shared_ptr<VoiceSession> session = run.inputs.session;
  kit::Task<common::Expected<VoiceSocket>> opening =
      open_voice_socket(run.client.endpoint(), std::move(path), run.inputs.bearer,
                        std::move(channel), std::move(session), std::move(transport));
  kit::Task<common::Expected<common::Expected<VoiceSocket>>> racing =
      race_child(run, std::move(opening), run.now() + run.client.connect_timeout(), true);
  common::Expected<common::Expected<VoiceSocket>> opened = co_await std::move(racing);
  if (!opened) {
    if (opened.error() != kVoiceEventsTimeout) {
      co_return common::fail(opened.error());
    }
    co_return common::fail(
        connect_phase_timeout_code(run.session.connect_phase.load(std::memory_order_relaxed)));
  }
  co_return std::move(*opened);
}

// Start-up: the checks, the sockets, the uplink and speech state, the initial mute commit. No
// code: ready.
kit::Task<OptionalCode> start(SessionRun& run) {
  if (!validate_voice_open(run.request)) {
    co_return kVoiceEventsRejected;
  }
  const VoiceEventsOpenRequest& request = run.request;
  if (request.session_id) {
    run.events_path = "/api/agents/" + request.agent_user_id + "/direct-sessions/" +
                      *request.session_id + std::string(kEventsTail);
  } else if (request.meeting_number) {
    run.events_path = "/api/meetings/" + *request.meeting_number + "/agents/" +
                      request.agent_user_id + "/session-events";
  } else {
    co_return kVoiceEventsRejected;
  }
  if (!run.epoch_current()) {
    co_return kVoiceEventsStale;
  }
  if (run.session.closed.borrow()) {
    co_return run.end_code();
  }

  kit::Task<common::Expected<VoiceSocket>> connecting = connect(run, run.events_path);
  common::Expected<VoiceSocket> main = co_await std::move(connecting);
  if (!main) {
    co_return main.error();
  }
  run.main = std::move(main->socket);
  const bool mic_uplink = main->mic_uplink;
  if (main->mic_receipts) {
    if (!run.direct()) {
      co_return kVoiceEventsInvalidFrame;
    }
    if (!run.events_path.ends_with(kEventsTail)) {
      co_return kVoiceEventsRejected;
    }
    const std::string receipts_path =
        run.events_path.substr(0, run.events_path.size() - kEventsTail.size()) + "/mic-receipts";
    kit::Task<common::Expected<VoiceSocket>> receipts_connecting = connect(run, receipts_path);
    common::Expected<VoiceSocket> receipts = co_await std::move(receipts_connecting);
    if (!receipts) {
      co_return receipts.error();
    }
    run.receipts = std::move(receipts->socket);
  }

  run.task.uplink = MicUplink{};
  run.task.uplink.receipt_stream_present = run.receipts.has_value();
  run.task.uplink.uplink_accepted = mic_uplink;
  run.task.speech = speech_turn_state_for(request.model_id, run.client.speech_timings());

  SpeechStep mute = build_mute_commit(run.task.speech);
  if (!mute) {
    co_return mute.error();
  }
  if (*mute) {
    common::Expected<LaneMessage> message = message_of(**mute);
    if (!message) {
      co_return message.error();
    }
    kit::Task<MicLaneResult> writing =
        lane_write(run, std::move(*message), true, true);
    MicLaneResult written = co_await std::move(writing);
    if (!written) {
      co_return written.error();
    }
  }

  run.session.connect_phase.store(kConnectPhaseReady, std::memory_order_relaxed);
  run.session.changed.notify_waiters();
  if (run.direct()) {
    run.keepalive = std::make_shared<kit::Interval>(run.strand, run.client.keepalive_interval());
  }
  run.pending_command.reset();
  run.task.active_response_id.reset();
  run.task.active_cancel.reset();
  run.task.answered_cancel_event_id.reset();
  run.task.parked_mic_end_reply.reset();
  co_return std::nullopt;
}

bool KeepaliveSource::ready() const {
  return run_->next_tick && run_->next_tick->finished();
}

kit::Task<void> KeepaliveSource::wake() {
  if (run_->next_tick) {
    co_await run_->next_tick->wake();
  } else {
    kit::Notifier never;
    co_await never.notified();
  }
}

// Waits for the keepalive's next tick beside the task.
void arm_keepalive(SessionRun& run) {
  auto ticking = [](std::shared_ptr<kit::Interval> keepalive) -> kit::Task<void> {
    co_await keepalive->tick();
  };
  run.next_tick.reset();
  run.next_tick.emplace(kit::spawn_child(run.strand, ticking(run.keepalive)));
}

// A released frame: written with the unmute commit before it under one raced bound.
kit::Task<OptionalCode> send_frame(SessionRun& run, MicFrameCommand frame,
                                   const MicFrameWrite& write, const MicWriteBound& bound) {
  kit::Task<common::Expected<void>> pumping =
      pump_mic_frame(run.task.uplink, run.task.speech, run.request.session_id, std::move(frame),
                     run.now(), write, bound, run.session.uplinked_frames);
  common::Expected<void> pumped = co_await std::move(pumping);
  if (!pumped) {
    co_return pumped.error();
  }
  run.session.input_sent.store(true, std::memory_order_release);
  co_return std::nullopt;
}

kit::Task<OptionalCode> end_turn(SessionRun& run, MicEndCommand command) {
  MicUplink& uplink = run.task.uplink;
  if (command.sequence == 0 || command.sequence != uplink.next_sequence) {
    command.reply.send(kVoiceEventsRejected);
    co_return std::nullopt;
  }
  SpeechStep commit = build_mic_commit(run.task.speech, run.now());
  if (!commit) {
    command.reply.send(commit.error());
    co_return commit.error();
  }
  if (!*commit) {
    if (run.task.speech.needs_commits) {
      run.task.parked_mic_end_reply = std::move(command.reply);
    } else {
      command.reply.send(std::nullopt);
    }
    co_return std::nullopt;
  }
  const bool mute = (**commit).value("type", std::string()) == "input_audio_mute.commit";
  common::Expected<LaneMessage> message = message_of(**commit);
  if (!message) {
    command.reply.send(message.error());
    co_return message.error();
  }
  kit::Task<MicLaneResult> writing =
      lane_write(run, std::move(*message), true, false);
  MicLaneResult written = co_await std::move(writing);
  if (!written) {
    command.reply.send(written.error());
    co_return written.error();
  }
  if (mute) {
    command.reply.send(std::nullopt);
  } else {
    run.task.parked_mic_end_reply = std::move(command.reply);
  }
  co_return std::nullopt;
}

kit::Task<OptionalCode> interrupt(SessionRun& run, InterruptCommand command) {
  if (!run.task.active_response_id) {
    command.reply.send(std::nullopt);
    co_return std::nullopt;
  }
  common::Expected<ClientEvent> cancel = cancel_event();
  if (!cancel) {
    command.reply.send(cancel.error());
    co_return cancel.error();
  }
  std::string event_id = cancel->value("event_id", std::string());
  common::Expected<LaneMessage> message = message_of(*cancel);
  if (!message) {
    command.reply.send(message.error());
    co_return message.error();
  }
  std::vector<LaneMessage> messages;
  messages.push_back(std::move(*message));
  kit::Task<OptionalCode> writing =
      write_direct(run, *run.main, std::move(messages), run.client.write_timeout(), false);
  if (OptionalCode failed = co_await std::move(writing)) {
    co_return failed;  // the interrupt's reply goes with the session
  }
  run.task.active_cancel =
      ActiveCancel{*run.task.active_response_id, std::move(event_id), std::move(command.reply)};
  co_return std::nullopt;
}

// The pending end of turn or interrupt, once the uplink is drained.
kit::Task<OptionalCode> carry_out(SessionRun& run, VoiceCommand command) {
  if (auto* end = std::get_if<MicEndCommand>(&command)) {
    kit::Task<OptionalCode> ending = end_turn(run, std::move(*end));
    co_return co_await std::move(ending);
  }
  if (auto* stop = std::get_if<InterruptCommand>(&command)) {
    kit::Task<OptionalCode> stopping = interrupt(run, std::move(*stop));
    co_return co_await std::move(stopping);
  }
  co_return kVoiceEventsRejected;  // frames never wait as the pending command
}

OptionalCode take_control_item(SessionRun& run, VoiceCommand item) {
  if (auto* frame = std::get_if<MicFrameCommand>(&item)) {
    if (!run.direct()) {
      frame->reply.send(kVoiceEventsRejected);
      return kVoiceEventsRejected;
    }
    common::Expected<void> admitted = admit_mic_frame(run.task.uplink, std::move(*frame));
    return admitted ? std::nullopt : OptionalCode(admitted.error());
  }
  if (run.pending_command) {
    return kVoiceEventsRejected;  // the second one is dropped unanswered
  }
  run.pending_command = std::move(item);
  return std::nullopt;
}

kit::Task<OptionalCode> keepalive_tick(SessionRun& run) {
  LaneMessage message = LaneMessage::empty_ping();
  bool marked = false;
  if (!run.task.speech.needs_commits) {
    common::Expected<ClientEvent> update = keepalive_event();
    if (!update) {
      co_return update.error();
    }
    common::Expected<LaneMessage> text = message_of(*update);
    if (!text) {
      co_return text.error();
    }
    message = std::move(*text);
  } else {
    SpeechStep step = speech_tick(run.task.speech, run.now());
    if (!step) {
      co_return step.error();
    }
    if (*step) {
      common::Expected<LaneMessage> text = message_of(**step);
      if (!text) {
        co_return text.error();
      }
      message = std::move(*text);
      marked = true;
    }
  }
  kit::Task<MicLaneResult> writing = lane_write(run, std::move(message), marked, true);
  MicLaneResult written = co_await std::move(writing);
  if (!written) {
    co_return written.error();
  }
  if (run.receipts) {
    std::vector<LaneMessage> ping;
    ping.push_back(LaneMessage::empty_ping());
    kit::Task<OptionalCode> pinging =
        write_direct(run, *run.receipts, std::move(ping), run.client.short_write_timeout(), false);
    co_return co_await std::move(pinging);
  }
  co_return std::nullopt;
}

kit::Task<OptionalCode> text_turn(SessionRun& run, TextTurnCommand turn) {
  if (!run.direct()) {
    turn.reply.send(kVoiceEventsRejected);
    co_return kVoiceEventsRejected;
  }
  SpeechStep unmute = begin_text_item(run.task.speech, turn.turn_id, run.now());
  if (!unmute) {
    turn.reply.send(unmute.error());
    co_return unmute.error();
  }
  std::vector<ClientEvent> events;
  if (*unmute) {
    events.push_back(std::move(**unmute));
  }
  events.push_back(text_item_event(turn.turn_id, turn.text));
  events.push_back(response_create_event(turn.turn_id));
  std::vector<LaneMessage> messages;
  for (const ClientEvent& event : events) {
    common::Expected<LaneMessage> message = message_of(event);
    if (!message) {
      turn.reply.send(message.error());
      co_return message.error();
    }
    messages.push_back(std::move(*message));
  }
  kit::Task<OptionalCode> writing =
      write_direct(run, *run.main, std::move(messages), run.client.write_timeout(), true);
  if (OptionalCode failed = co_await std::move(writing)) {
    if (*failed != kVoiceEventsTimeout) {
      turn.reply.send(*failed);
    }
    co_return failed;
  }
  run.session.input_sent.store(true, std::memory_order_release);
  turn.reply.send(std::nullopt);
  co_return std::nullopt;
}

kit::Task<OptionalCode> acknowledge(SessionRun& run, DeliveryAck ack) {
  common::Expected<LaneMessage> message = message_of(audio_accepted_event(ack.delivery_id));
  if (!message) {
    co_return message.error();
  }
  std::vector<LaneMessage> messages;
  messages.push_back(std::move(*message));
  kit::Task<OptionalCode> writing =
      write_direct(run, *run.main, std::move(messages), run.client.short_write_timeout(), true);
  co_return co_await std::move(writing);
}

// An item the winning arm takes from its channel: nothing while none waits after all, Closed
// when the channel is gone.
template <class T>
std::optional<kit::Expected<T, kit::Closed>> take(kit::Receiver<T>& receiver) {
  return receiver.try_receive();
}

// The loop, until a terminal code.
kit::Task<common::Code> run_loop(SessionRun& run) {
  VoiceSessionInbox& inbox = run.inputs.inbox;
  // The lane of every frame and of every commit a server frame causes: the writes inside run
  // unbounded, under the one raced bound around them.
  const MicFrameWrite lane_writes = [&run](std::string text,
                                           std::optional<std::uint64_t> sequence) {
    return lane(run, LaneMessage::text_message(std::move(text)), true, sequence);
  };
  const MicWriteBound lane_bound = [&run](kit::Task<MicLaneResult> writes) {
    return bounded(run, std::move(writes), true);
  };
  const VoiceDispatchContext context{run.client, run.session, lane_writes, lane_bound,
                                     run.clock};
  if (run.keepalive) {
    arm_keepalive(run);
  }
  // While a frame waits for room in the event queue: when the page, having taken nothing from the
  // queue meanwhile, has kept it waiting too long.
  kit::SteadyClock::time_point stall_deadline;
  const auto stall_from_now = [&run, &stall_deadline] {
    stall_deadline = run.now() + run.client.queue_stall_limit();
  };
  // Fired by every pull since the last look at the queue.
  kit::Notifier::Armed pulled = run.session.room.arm();

  for (;;) {
    if (!run.epoch_current()) {
      co_return kVoiceEventsStale;
    }
    if (run.session.closed.borrow()) {
      co_return run.end_code();
    }
    // A frame held for want of room goes into the queue as soon as it fits; until then the main
    // socket is not read, and the next pull (armed before the look, so that none is missed)
    // brings the task back for another look. Any pull since the last look shows a page that
    // has not stalled.
    const bool page_pulled = pulled.notified();
    pulled = run.session.room.arm();
    if (OptionalCode ended = queue_held_event(run.task, context)) {
      co_return *ended;
    }
    const bool holding = run.task.held_event.has_value();
    if (holding && page_pulled) {
      stall_from_now();
    }
    MicUplink& uplink = run.task.uplink;
    const bool settled = !run.task.active_cancel && !run.task.parked_mic_end_reply;
    if (settled) {
      if (std::optional<MicFrameCommand> frame = take_next_mic_frame(uplink)) {
        kit::Task<OptionalCode> sending = send_frame(run, std::move(*frame), lane_writes, lane_bound);
        if (OptionalCode ended = co_await std::move(sending)) {
          co_return *ended;
        }
        continue;
      }
      if (is_mic_drained(uplink) && run.pending_command) {
        VoiceCommand command = std::move(*run.pending_command);
        run.pending_command.reset();
        kit::Task<OptionalCode> carrying = carry_out(run, std::move(command));
        if (OptionalCode ended = co_await std::move(carrying)) {
          co_return *ended;
        }
        continue;
      }
    }

    const bool control_open = held_mic_frames(uplink) < kMaxHeldMicFrames && settled &&
                              !(uplink.queued.empty() && run.pending_command);
    WebSocket& main = *run.main;
    WebSocket* receipts = run.receipts_socket();
    kit::Task<std::size_t> waiting = kit::wait_in_order(
        kit::changed(run.inputs.auth_changes), kit::changed(run.inputs.closed),
        kit::reached(run.inputs.deadline),
        ArmSource(holding, kit::reached(stall_deadline)),
        KeepaliveSource(run),
        ArmSource(control_open, kit::AnnouncedSource(
                                    inbox.wake, [&inbox] { return inbox.commands.ready(); })),
        kit::AnnouncedSource(inbox.wake, [&inbox] { return inbox.text_turns.ready(); }),
        kit::AnnouncedSource(inbox.wake, [&inbox] { return inbox.delivery_acks.ready(); }),
        ArmSource(receipts != nullptr,
                  kit::AnnouncedSource(receipts != nullptr ? receipts->arrivals() : main.arrivals(),
                                       [receipts] { return receipts->ready(); })),
        ArmSource(!holding,
                  kit::AnnouncedSource(main.arrivals(), [&main] { return main.ready(); })),
        ArmSource(holding, kit::notified(pulled)));
    const std::size_t winner = co_await std::move(waiting);

    OptionalCode ended;
    switch (winner) {
      case 0:
        co_return kVoiceEventsStale;
      case 1:
        co_return kVoiceEventsCancelled;
      case 2:
        co_return kVoiceEventsClosed;
      case 3:
        if (!pulled.notified()) {
          co_return kVoiceEventsBackpressure;
        }
        break;  // the page took something just now: another look
      case 4: {
        arm_keepalive(run);
        kit::Task<OptionalCode> ticking = keepalive_tick(run);
        ended = co_await std::move(ticking);
        break;
      }
      case 5: {
        auto taken = take(inbox.commands);
        if (!taken) {
          break;
        }
        if (!*taken) {
          co_return kVoiceEventsClosed;
        }
        ended = take_control_item(run, std::move(**taken));
        break;
      }
      case 6: {
        auto taken = take(inbox.text_turns);
        if (!taken) {
          break;
        }
        if (!*taken) {
          co_return kVoiceEventsClosed;
        }
        kit::Task<OptionalCode> turning = text_turn(run, std::move(**taken));
        ended = co_await std::move(turning);
        break;
      }
      case 7: {
        auto taken = take(inbox.delivery_acks);
        if (!taken) {
          break;
        }
        if (!*taken) {
          co_return kVoiceEventsClosed;
        }
        kit::Task<OptionalCode> acking = acknowledge(run, std::move(**taken));
        ended = co_await std::move(acking);
        break;
      }
      case 8: {
        kit::Task<WebSocketEvent> reading = receipts->next();
        WebSocketEvent event = co_await std::move(reading);
        ended = handle_receipts_socket_event(run.task, run.session, std::move(event));
        break;
      }
      case 9: {
        kit::Task<WebSocketEvent> reading = main.next();
        WebSocketEvent event = co_await std::move(reading);
        kit::Task<OptionalCode> handling =
            handle_main_socket_event(run.task, context, std::move(event));
        ended = co_await std::move(handling);
        if (run.task.held_event) {
          stall_from_now();
        }
        break;
      }
      default:
        break;  // the page took something: another look
    }
    if (ended) {
      co_return *ended;
    }
  }
}

// Drops, unanswered, every reply the run still holds, then the uplink, the sockets (without a
// close frame), the keepalive and the channels' receivers with the watches.
void release(SessionRun& run) {
  run.task.parked_mic_end_reply.reset();
  run.task.active_cancel.reset();
  run.task.held_event.reset();
  run.pending_command.reset();
  run.task.uplink = MicUplink{};
  run.next_tick.reset();
  run.keepalive.reset();
  run.receipts.reset();
  run.main.reset();
  // Moved out and dropped: later sends into the session's channels fail, and the kit's channel
  // release empties what they held.
  { VoiceSessionInbox gone = std::move(run.inputs.inbox); }
  { kit::WatchReceiver<bool> gone = std::move(run.inputs.closed); }
  { kit::WatchReceiver<std::uint32_t> gone = std::move(run.inputs.auth_changes); }
}

}  // namespace

kit::Task<std::optional<common::Code>> run_voice_session(VoiceSessionTaskInputs inputs) {
  const kit::Executor strand = co_await kit::asio::this_coro::executor;
  SessionRun run(inputs, strand);
  common::Code code = kVoiceEventsClosed;
  kit::Task<OptionalCode> starting = start(run);
  if (OptionalCode refused = co_await std::move(starting)) {
    code = *refused;
  } else {
    kit::Task<common::Code> looping = run_loop(run);
    code = co_await std::move(looping);
  }
  release(run);
  co_return code;
}

}  // namespace client::voice_events
