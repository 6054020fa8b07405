// The source-tail command: the request read and checked, then the tail call and the close.
#include "animation_pcm/source_tail.h"

#include <utility>

#include "animation_pcm/animation_results.h"
#include "common/little_endian.h"
#include "morvek/protocol_codec.h"
#include "native_api/replies.h"

namespace client::animation {

namespace {

// A tail request holds the 8-byte owner and then these many pose frames of kBodyValues floats
// each.
constexpr std::size_t kBodyValues = 427;
constexpr std::size_t kHistoryFrames = 5;
constexpr std::size_t kSourceFrames = 13;
constexpr std::size_t kOwnerBytes = 8;

}  // namespace

std::vector<float> source_tail_bytes_to_floats(std::span<const std::uint8_t> bytes) {
  return pcm_bytes_to_floats(bytes);
}

// The checks run in order: exact size, then owner range, then frame contents. Each failure has its
// own code.
common::Expected<SourceTailRequest, common::Code> parse_source_tail_request(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSourceTailRequestSize) {
    return common::fail(kPcmInvalidTail);
  }
  SourceTailRequest request;
  // The owner is read as a little-endian uint64 from the first 8 bytes.
  request.owner_id = common::load_le<std::uint64_t>(bytes.data());
  if (request.owner_id < 1 || request.owner_id > kMaxOwnerId) {
    return common::fail(kPcmOwnerRejected);
  }
  std::vector<float> floats = source_tail_bytes_to_floats(bytes.subspan(kOwnerBytes));
  // Finite values and unit quaternions in every one of the 18 frames.
  if (!check_pose_frames(floats, kHistoryFrames + kSourceFrames)) {
    return common::fail(kPcmInvalidTail);
  }
  // For example, the first 5 × 427 = 2135 floats become the history and the rest become the
  // source.
  const auto split = static_cast<std::ptrdiff_t>(kHistoryFrames * kBodyValues);
  request.history.assign(floats.begin(), floats.begin() + split);
  request.source.assign(floats.begin() + split, floats.end());
  return request;
}

kit::Task<platform::shell::Reply> animation_pcm_source_tail(
    std::shared_ptr<PcmPort> port, std::optional<std::vector<std::uint8_t>> body) {
  using native_api::reject_code;
  // The body is fully parsed before the gate, so a malformed request is answered even while the
  // port is busy.
  if (!body) {
    co_return reject_code(kPcmRequiresBytes);
  }
  auto request = parse_source_tail_request(*body);
  if (!request) {
    co_return reject_code(request.error());
  }
  const std::shared_ptr<PcmPort::Shared> shared = port->shared;
  auto lease = shared->gate.try_enter();
  if (!lease) {
    co_return reject_code(kPcmBusy);
  }
  if (auto rejected = check_stream_owner(*port, request->owner_id)) {
    co_return reject_code(*rejected);
  }
  // The owner is checked first, so a mismatched owner leaves the stream in place. Once the stream
  // is taken out, the port is idle after this command, whatever the tail call returns.
  std::optional<ActivePcmStream> stream = std::exchange(shared->stream, std::nullopt);
  if (!stream) {
    co_return reject_code(kPcmNotStarted);
  }

  // The call and its tasks are named before the wait: GCC 12 destroys an aggregate temporary
  // among an awaited call's arguments twice.
  WorkerCall tail_call =
      call::Tail{stream->context, std::move(request->history), std::move(request->source)};
  kit::Task<WorkerReply> pending = await_worker_reply(stream->session, std::move(tail_call));
  auto tail = reply_as<TailFrames>(co_await std::move(pending));
  // The close is awaited even when the tail call failed. A failed close turns the reply into
  // kPcmFailed.
  kit::Task<ClientStatus> closing = close_worker_session(stream->session);
  const ClientStatus close_status = co_await std::move(closing);
  auto frames = pcm_error_code(std::move(tail), close_status);
  stream.reset();
  // The cancel slot is cleared whatever the outcome, the same as in finish.
  set_cancel_slot(*port, std::nullopt);
  if (!frames) {
    co_return reject_code(frames.error());
  }
  auto result = build_tail_result(frames->values);
  // The session is already closed here, so a result that fails to build still ends the stream,
  // with invalid_tail.
  if (!result) {
    co_return reject_code(kPcmInvalidTail);
  }
  co_return platform::shell::Reply::raw(std::move(*result));
}

}  // namespace client::animation
