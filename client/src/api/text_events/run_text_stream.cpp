// The text stream's connection: the upgrade, the frames it queues for the page, the
// acknowledgements it writes, and the limits that end it.
#include "api/text_events/run_text_stream.h"

#include <algorithm>
#include <string>
#include <utility>

#include "api/text_events/text_events_codes.h"
#include "api/text_events/text_socket_error_code.h"
#include "api/text_events/text_stream_cursor.h"
#include "api/text_events/text_stream_frame.h"
#include "api/text_events/text_stream_request.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "kit/ordered_wait.h"
#include "network/websocket/websocket.h"

namespace client::text_events {

namespace {

using OptionalCode = std::optional<common::Code>;
using network::WebSocketEvent;

// Largest message and frame 20000 bytes, reads of 4096, every message written at once, at most
// 4096 bytes waiting to be written, masked server frames refused.
constexpr network::WebSocketLimits kTextSocketLimits{20000, 20000, 4096, 0, 4096, false};

// What may wait for the page: frames and their bytes, deltas not yet acknowledged and theirs.
constexpr std::size_t kMaxQueuedFrames = 10;
constexpr std::uint64_t kMaxQueuedBytes = 65536;
constexpr std::size_t kMaxUnackedDeltas = 8;
constexpr std::uint64_t kMaxUnackedBytes = 32768;

std::chrono::system_clock::time_point system_now() {
  return std::chrono::system_clock::now();
}

// One run's inputs and what it holds once connected.
struct StreamRun {
  TextStreamInputs& inputs;
  TextEventsClient& client;
  TextSession& session;
  kit::Executor strand;
  network::WebSocket socket;
  TextStreamCursor cursor;

  std::uint32_t epoch() const { return inputs.key.auth_epoch; }
  bool live() const { return text_session_is_live(client, epoch(), session); }
  common::Code end_code() const { return text_stream_end_code(client, epoch()); }
};

// Runs `work` beside the task, racing (in this order) a sign-in change, the stream's close, the
// work and `limit`: "text_events_stale", "text_events_cancelled", the work's result (or
// "text_events_unavailable" when it threw) and "text_events_timeout". A losing work is dropped and
// unwinds on its own.
template <class T>
kit::Task<common::Expected<T>> race_stream_work(StreamRun& run, kit::Task<T> work,
                                                kit::SteadyClock::time_point limit) {
  kit::ChildTask<T> child = kit::spawn_child(run.strand, std::move(work));
  kit::Task<std::size_t> waiting =
      kit::wait_in_order(kit::changed(run.inputs.auth_changes), kit::changed(run.inputs.closed),
                         kit::finished(child), kit::reached(limit));
  const std::size_t winner = co_await std::move(waiting);
  switch (winner) {
    case 0:
      co_return common::fail(kTextEventsStale);
    case 1:
      co_return common::fail(kTextEventsCancelled);
    case 3:
      co_return common::fail(kTextEventsTimeout);
    default:
      break;
  }
  typename kit::ChildTask<T>::Result result = child.take();
  if (!result) {
    co_return common::fail(kTextEventsUnavailable);
  }
  co_return std::move(*result);
}

// Waits until everything queued on the socket is written, within `limit` and while the stream is
// live. No code: written (a write that goes on past a lost race is nobody's concern).
kit::Task<OptionalCode> flush_within(StreamRun& run, kit::SteadyClock::time_point limit) {
  using Flushed = common::Expected<void, network::WebSocketError>;
  kit::Task<common::Expected<Flushed>> racing = race_stream_work(run, run.socket.flush(), limit);
  common::Expected<Flushed> flushed = co_await std::move(racing);
  if (!flushed) {
    co_return flushed.error();
  }
  if (!*flushed) {
    co_return text_socket_error_code(std::move(flushed->error()));
  }
  co_return std::nullopt;
}

// A text message of the service: checked by itself and against the connection so far, then
// admitted under the stream's limits and queued for the page as received. No code: queued.
OptionalCode arrive(StreamRun& run, const std::string& text) {
  const std::uint64_t length = text.size();
  // Read as the page reads JSON, within the reader's nesting limit.
  common::Expected<common::JsonValue, common::JsonError> value =
      common::parse_json(text, common::JsonMode::service_answer);
  if (!value) {
    return kTextEventsInvalidFrame;
  }
  const common::Expected<std::uint64_t> now_ms = now_unix_ms(system_now);
  if (!now_ms) {
    return kTextEventsInvalidFrame;
  }
  common::Expected<TextStreamFrame> frame =
      read_text_stream_frame(std::move(*value), run.inputs.request.binding, *now_ms);
  if (!frame) {
    return frame.error();
  }
  if (auto decoded = decode_text_stream_frame(run.cursor, *frame, system_now); !decoded) {
    return decoded.error();
  }
  QueuedTextFrame queued{common::to_ordered_json(frame->value), length};
  {
    auto state = run.session.state.lock();
    if (state.poisoned()) {
      return kTextEventsUnavailable;
    }
    if (!run.live()) {
      return run.end_code();
    }
    if (state->frames.size() >= kMaxQueuedFrames ||
        state->queued_bytes + length > kMaxQueuedBytes) {
      return kTextEventsBackpressure;
    }
    if (frame->type == TextFrameType::ended && !state->unacked_deltas.empty()) {
      // The service ends a stream only once every delta is acknowledged.
      return kTextEventsInvalidFrame;
    }
    if (frame->type == TextFrameType::delta) {
      std::uint64_t unacked_bytes = 0;
      for (const UnackedDelta& delta : state->unacked_deltas) {
        unacked_bytes += delta.bytes;
      }
      if (state->unacked_deltas.size() >= kMaxUnackedDeltas ||
          unacked_bytes + length > kMaxUnackedBytes) {
        return kTextEventsBackpressure;
      }
      state->unacked_deltas.push_back(
          UnackedDelta{frame->sequence, length, kit::SteadyClock::now()});
    }
    state->queued_bytes += length;
    state->frames.push_back(std::move(queued));
  }
  run.session.changed.notify_waiters();
  return std::nullopt;
}

// Writes the page's acknowledgement and records it. The reply is answered once: with the code
// that ends the run, or with success once the write is done and the session updated; it is
// dropped unanswered only when the state lock is found poisoned after the write.
kit::Task<OptionalCode> acknowledge(StreamRun& run, TextAckCommand command) {
  if (!run.live()) {
    const common::Code code = run.end_code();
    command.reply.send(code);
    co_return code;
  }
  const kit::SteadyClock::time_point limit = kit::SteadyClock::now() + kTextWriteTimeout;
  OptionalCode raced;
  common::Expected<std::string, common::JsonError> frame =
      text_stream_ack_frame(command.stream_id, command.sequence);
  if (!frame) {
    raced = kTextEventsRejected;  // a stream id the writer refuses: never sent
  } else if (auto sent = run.socket.send_text(std::move(*frame)); !sent) {
    raced = text_socket_error_code(std::move(sent.error()));
  } else {
    kit::Task<OptionalCode> flushing = flush_within(run, limit);
    raced = co_await std::move(flushing);
  }
  if (!run.live()) {
    const common::Code code = run.end_code();
    command.reply.send(code);
    co_return code;
  }
  if (raced) {
    command.reply.send(*raced);
    co_return raced;
  }
  {
    auto state = run.session.state.lock();
    if (state.poisoned()) {
      co_return kTextEventsUnavailable;
    }
    retain_unacked_after(state->unacked_deltas, command.sequence);
    state->last_acked = StreamPosition{command.stream_id, command.sequence};
    state->awaiting_ack.reset();
    state->ack_in_flight = false;
  }
  command.reply.send(std::nullopt);
  co_return std::nullopt;
}

// One event of the socket. No code: the stream goes on.
kit::Task<OptionalCode> on_socket_event(StreamRun& run, WebSocketEvent event) {
  switch (event.kind) {
    case WebSocketEvent::Kind::text:
      co_return arrive(run, event.data);
    case WebSocketEvent::Kind::binary:
      co_return kTextEventsInvalidFrame;
    case WebSocketEvent::Kind::pong:
      co_return std::nullopt;
    case WebSocketEvent::Kind::ping: {
      // The socket wrote the pong inside its read; what this waits for is whatever the task has
      // queued, the pong not included.
      kit::Task<OptionalCode> flushing =
          flush_within(run, kit::SteadyClock::now() + kTextWriteTimeout);
      const OptionalCode flushed = co_await std::move(flushing);
      co_return flushed;
    }
    case WebSocketEvent::Kind::close:
    case WebSocketEvent::Kind::end:
      co_return kTextEventsClosed;
    case WebSocketEvent::Kind::error:
      break;
  }
  co_return text_socket_error_code(event.error.value_or(network::WebSocketError{}));
}

// Opens the socket, racing (in this order) a sign-in change, the stream's close, and the
// connection bounded by the connect timeout. A connection that loses is dropped: a half-open one
// is abandoned.
kit::Task<OptionalCode> connect(StreamRun& run, network::WebSocketRequest request) {
  const kit::SteadyClock::time_point limit = kit::SteadyClock::now() + run.client.connect_timeout();
  network::WebSocketOptions options = run.client.socket_options();
  // The socket's reader and writer run on the task's strand.
  options.executor = run.strand;
  kit::Task<network::WebSocketOutcome> connecting =
      network::websocket_connect(std::move(request), kTextSocketLimits, std::move(options));
  kit::Task<common::Expected<network::WebSocketOutcome>> racing =
      race_stream_work(run, std::move(connecting), limit);
  common::Expected<network::WebSocketOutcome> opened = co_await std::move(racing);
  if (!opened) {
    co_return opened.error();
  }
  if (!*opened) {
    co_return text_socket_error_code(std::move(opened->error()));
  }
  run.socket = std::move((*opened)->socket);
  co_return std::nullopt;
}

}  // namespace

void retain_unacked_after(std::deque<UnackedDelta>& unacked, std::uint64_t sequence) {
  std::erase_if(unacked, [sequence](const UnackedDelta& d) { return d.sequence <= sequence; });
}

kit::Task<std::optional<common::Code>> run_text_stream(kit::SteadyClock::time_point deadline,
                                                       TextStreamInputs& inputs) {
  const kit::Executor strand = co_await kit::asio::this_coro::executor;
  StreamRun run{inputs, *inputs.client, *inputs.session, strand, {}, {}};

  common::Expected<network::WebSocketRequest> request =
      text_stream_request(run.client.endpoint(), inputs.request, inputs.bearer.text());
  if (!request) {
    co_return request.error();
  }
  if (!run.live()) {
    co_return run.end_code();
  }
  kit::Task<OptionalCode> connecting = connect(run, std::move(*request));
  const OptionalCode refused = co_await std::move(connecting);
  if (refused) {
    co_return refused;
  }

  for (;;) {
    if (!run.live()) {
      co_return run.end_code();
    }
    kit::SteadyClock::time_point ack_deadline = deadline;
    {
      auto state = run.session.state.lock();
      if (state.poisoned()) {
        co_return kTextEventsUnavailable;
      }
      if (!state->unacked_deltas.empty()) {
        const kit::SteadyClock::time_point oldest = state->unacked_deltas.front().received_at;
        if (oldest <= kit::SteadyClock::time_point::max() - run.client.ack_timeout()) {
          ack_deadline = oldest + run.client.ack_timeout();
        }
      }
    }

    // The acknowledgement deadline takes part only while it is earlier than the stream's: the
    // stream's deadline is looked at first, so a later or equal one never wins.
    kit::Task<std::size_t> waiting = kit::wait_in_order(
        kit::changed(inputs.auth_changes), kit::changed(inputs.closed), kit::reached(deadline),
        kit::reached(ack_deadline),
        kit::AnnouncedSource(inputs.commands_wake, [&inputs] { return inputs.commands.ready(); }),
        kit::AnnouncedSource(run.socket.arrivals(), [&run] { return run.socket.ready(); }));
    const std::size_t winner = co_await std::move(waiting);
    OptionalCode ended;
    switch (winner) {
      case 0:
        co_return kTextEventsStale;
      case 1:
        co_return kTextEventsCancelled;
      case 2:
        co_return kTextEventsClosed;
      case 3:
        co_return kTextEventsBackpressure;
      case 4: {
        // Taken by the winner only: the look before took nothing.
        std::optional<kit::Expected<TextAckCommand, kit::Closed>> taken =
            inputs.commands.try_receive();
        if (!taken) {
          break;  // the one receiver looked and found an item: not reached
        }
        if (!*taken) {
          co_return kTextEventsClosed;
        }
        kit::Task<OptionalCode> acknowledging = acknowledge(run, std::move(**taken));
        ended = co_await std::move(acknowledging);
        break;
      }
      default: {
        kit::Task<WebSocketEvent> next = run.socket.next();
        WebSocketEvent event = co_await std::move(next);
        kit::Task<OptionalCode> handling = on_socket_event(run, std::move(event));
        ended = co_await std::move(handling);
        break;
      }
    }
    if (ended) {
      co_return ended;
    }
  }
}

}  // namespace client::text_events
