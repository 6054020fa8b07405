// Writing through the microphone lane while reading receipts.
#include "api/voice_events/mic_receipt_lane.h"

#include <utility>

#include "api/voice_events/voice_events_codes.h"
#include "api/voice_events/voice_socket_codes.h"
#include "kit/notifier.h"
#include "kit/ordered_wait.h"

namespace client::voice_events {

using network::WebSocket;
using network::WebSocketEvent;

kit::Task<MicLaneResult> run_mic_receipt_lane(LaneMessage message, bool marked, WebSocket& main,
                                              WebSocket* receipts, MicUplink& uplink,
                                              const std::string& session_id,
                                              std::optional<std::uint64_t> frame_sequence) {
  // A write takes the receipts socket only when it is marked for the uplink, a receipts socket
  // exists and the service accepted the uplink; otherwise it goes on main.
  WebSocket& target = marked && receipts != nullptr && uplink.uplink_accepted ? *receipts : main;
  auto queued = message.ping ? target.ping() : target.send_text(std::move(message.text));
  if (!queued) {
    co_return common::fail(voice_socket_error_code(queued.error()));
  }
  // The flush runs beside the lane so that the lane can look at it without waiting for it.
  const kit::Executor executor = co_await kit::asio::this_coro::executor;
  kit::ChildTask<common::Expected<void, network::WebSocketError>> flush =
      kit::spawn_child(executor, target.flush());

  std::optional<common::JsonValue> early;
  for (;;) {
    std::size_t winner = 0;
    // Receipts are read only while no early receipt is held, so at most one is kept; once one is
    // held, the lane waits on the flush alone.
    if (receipts != nullptr && !early) {
      kit::Task<std::size_t> waiting =
          kit::wait_in_order(kit::finished(flush), kit::AnnouncedSource(receipts->arrivals(), [receipts] { return receipts->ready(); }));
      winner = co_await std::move(waiting);
    } else {
      kit::Task<std::size_t> waiting = kit::wait_in_order(kit::finished(flush));
      winner = co_await std::move(waiting);
    }
    // Index 0 is the flush, listed first, so a finished flush wins even when a receipt is ready at
    // the same moment.
    if (winner == 0) {
      auto flushed = flush.take();
      if (!flushed) {
        // The flush itself failed to run: the write's fate is unknown.
        co_return common::fail(kVoiceEventsSocketFailed);
      }
      if (!*flushed) {
        co_return common::fail(voice_socket_error_code(flushed->error()));
      }
      // Ends with the held early receipt, or with nullopt when none came.
      co_return early;
    }
    // A nonzero winner can arise only in the first branch, so receipts is non-null here.
    kit::Task<WebSocketEvent> reading = receipts->next();
    WebSocketEvent event = co_await std::move(reading);
    // Any code from the event ends the lane at once; otherwise the loop waits again on the flush
    // and the socket.
    std::optional<common::Code> failed =
        take_receipt_event(std::move(event), uplink, session_id, frame_sequence, early);
    if (failed) {
      co_return common::fail(*failed);
    }
  }
}

}  // namespace client::voice_events
