// The worker client loop and the serving of each call.
#include "animation_worker/worker_client_loop.h"

#include <utility>

#include "animation_worker/worker_supervision.h"

namespace client::animation {
namespace {

// An ok status becomes WorkerDone, so the caller's reply_as<WorkerDone> sees success; any other
// status is itself the reply.
WorkerReply done_or(ClientStatus status) {
  if (status == ClientStatus::ok) {
    return WorkerDone{};
  }
  return status;
}

// Pose frames are collected only after the request succeeded; a failed request's status is
// answered without touching the frame channel.
WorkerReply collected_or(MorvekClient& client, ClientStatus status) {
  if (status == ClientStatus::ok) {
    return collect_pose_frames(client);
  }
  return status;
}

template <class T>
WorkerReply value_or_status(common::Expected<T, ClientStatus> result) {
  if (result) {
    return std::move(*result);
  }
  return result.error();
}

}  // namespace

// Each call alternative maps to one request on the client and one reply kind.
WorkerReply serve_worker_call(MorvekClient& client, WorkerCall call) {
  return std::visit(
      [&client](auto&& c) -> WorkerReply {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, call::OpenContext>) {
          return value_or_status(create_request(client, c.binding_id));
        } else if constexpr (std::is_same_v<C, call::Configure>) {
          return done_or(configure_request(client, c.handle, c.settings));
        } else if constexpr (std::is_same_v<C, call::History>) {
          return done_or(history_request(client, c.handle, std::move(c.source), std::move(c.face)));
        } else if constexpr (std::is_same_v<C, call::Tail>) {
          auto frames = tail_request(client, c.handle, std::move(c.history), std::move(c.source));
          if (!frames) {
            return frames.error();
          }
          return TailFrames{std::move(*frames)};
        } else if constexpr (std::is_same_v<C, call::CloseContext>) {
          return done_or(close_request(client, c.handle));
        } else if constexpr (std::is_same_v<C, call::PushPcm>) {
          return done_or(push_pcm(client, c.handle, c.sample_rate, std::move(c.samples)));
        } else if constexpr (std::is_same_v<C, call::PushPcmAndCollect>) {
          return collected_or(client,
                              push_pcm(client, c.handle, c.sample_rate, std::move(c.samples)));
        } else if constexpr (std::is_same_v<C, call::EndStreamAndCollect>) {
          return collected_or(client, end_stream_request(client, c.handle));
        } else if constexpr (std::is_same_v<C, call::EndStream>) {
          return done_or(end_stream_request(client, c.handle));
        } else {
          // Fails to compile if a call alternative is added without its own branch above.
          static_assert(std::is_same_v<C, call::RunUtterance>);
          return value_or_status(run_utterance(client, c.samples));
        }
      },
      std::move(call));
}

void worker_client_loop(common::BlockingReceiver<WorkerCallMessage> calls,
                        VerifiedAnimationPack pack, SharedFlag closed, SharedFlag busy,
                        kit::OneShotSender<ClientStatus> ready,
                        kit::OneShotSender<ClientStatus> exit, std::uint32_t epoch,
                        std::shared_ptr<platform::process::ProcessOps> ops) {
  // On a failed start there is no client to shut down, so the same status answers both the
  // opener's ready wait and a later close.
  auto started = spawn_worker_process(std::move(pack), epoch, closed, std::move(ops));
  if (!started) {
    ready.send(started.error());
    exit.send(started.error());
    return;
  }
  std::unique_ptr<MorvekClient> client = std::move(*started);

  // If the opener is gone and ready cannot be delivered, no call is served and the worker goes
  // straight to shutdown.
  if (ready.send(ClientStatus::ok)) {
    for (;;) {
      // Checked before each wait; since each wait lasts one kWaitSlice, a set flag is seen within
      // one slice.
      if (closed->load()) {
        break;
      }
      auto message = calls.recv_for(kWaitSlice);
      if (!message) {
        // A timeout only loops again; a closed channel means the session's sender was dropped.
        if (message.error() == common::RecvError::closed) {
          break;
        }
        continue;
      }
      if (closed->load()) {
        // Not answered: its reply sender goes with the message, which the caller sees as a
        // closed reply.
        break;
      }
      WorkerReply reply = serve_worker_call(*client, std::move(message->call));
      // Cleared before the answer goes out, so a caller that wakes on the reply can start its next
      // call at once.
      busy->store(false);
      // An undeliverable answer means the caller's wait is gone; setting closed stops the session.
      if (!message->reply.send(std::move(reply))) {
        closed->store(true);
        break;
      }
    }
  }

  const ClientStatus final_status = shutdown_worker(*client);
  // Cleared again because a call received but left unanswered at the closed check still holds
  // busy.
  busy->store(false);
  drop_worker_client(std::move(client));
  exit.send(final_status);
}

}  // namespace client::animation
