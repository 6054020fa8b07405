// The client's side of the ANI2 protocol: request frames out, pose frames, tail frames and replies
// in, and the value checks applied to pose data on its way to and from the worker.
//
// The frame layout, kinds and sizes are the worker's own (protocol/ani2_frame.h). The client's
// reading rules are stricter in places and looser in others than the worker's:
// - replies may carry whitespace between tokens and their members in any order;
// - reply strings hold at most 32 characters, and "queue_full" is an accepted error code;
// - a pose-frame packet must have sample offset 0, and every packet must carry the request's
//   context id, epoch and request id;
// - requests are checked before they are encoded, so a refusal never reaches the worker.
// Every refusal is a ClientStatus: 2 for the worker's output failing, 3 for a protocol breach,
// 4 for a stale epoch, sequence or request id, 5 for a well-formed error reply, 11 to 13 for
// requests the client will not encode.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "morvek/client_status.h"
#include "morvek/morvek_request.h"
#include "protocol/ani2_frame.h"

namespace client::animation {

using FrameHeaderBytes = std::array<std::uint8_t, ::morvek::kFrameHeaderSize>;

// The worker's standard output as the readers see it.
class WorkerOutput {
 public:
  virtual ~WorkerOutput() = default;
  // Fills `into` completely, waiting as long as it takes; false on a read error or the end of the
  // output.
  virtual bool read_exact(std::span<std::uint8_t> into) = 0;
};

// A pipe or file descriptor, not owned.
class FdWorkerOutput final : public WorkerOutput {
 public:
  explicit FdWorkerOutput(int fd) : fd_(fd) {}
  bool read_exact(std::span<std::uint8_t> into) override;

 private:
  int fd_;
};

// Takes each pose-frame packet of an answer as it arrives; returns ok, or the status that ends
// the read (pipe_closed when the receiving channel is gone).
using PoseFrameSink = std::function<ClientStatus(PoseFramePacket&&)>;

// The operation name an ok reply to this request must carry.
std::string_view reply_op_name(const RequestBody& request);

// The worker binding's identifier form: a canonical lower-case version-4 UUID.
bool is_canonical_binding_id(std::string_view text);

// The payload alone: JSON for control requests, little-endian floats for the data requests.
common::Expected<std::vector<std::uint8_t>, ClientStatus> encode_request_payload(
    const MorvekRequest& request);

// The whole frame, 64-byte header and payload in one buffer.
common::Expected<std::vector<std::uint8_t>, ClientStatus> encode_request_frame(
    const MorvekRequest& request);

// Reads the answer to any request but Tail: pose-frame packets, each handed to the sink, until the
// reply. ok after an ok reply, otherwise the failure.
ClientStatus read_pose_frames(WorkerOutput& output, const MorvekRequest& request,
                              const PoseFrameSink& sink);

// Reads and judges a JSON reply whose header has already been read.
ClientStatus read_json_reply(WorkerOutput& output, const FrameHeaderBytes& header,
                             const MorvekRequest& request);

// Reads one header, then as read_json_reply.
ClientStatus read_reply(WorkerOutput& output, const MorvekRequest& request);

// Reads the answer to a Tail request: the 60 tail frames (25620 floats), then its ok reply.
common::Expected<std::vector<float>, ClientStatus> read_tail_reply(WorkerOutput& output,
                                                                   const MorvekRequest& request);

// Judges a reply text: ok for a valid ok reply of `kind` 2 naming `expected_op` and `context_id`,
// worker_rejected for a valid error reply (kind 5), invalid_reply for anything else.
ClientStatus parse_worker_reply(std::span<const std::uint8_t> payload, std::uint16_t kind,
                                std::uint32_t context_id, std::string_view expected_op);

// True when `values` are exactly `frame_count` body frames, all finite, every quaternion of unit
// length (norm within 0.001 of 1, computed in double precision). Zero frames and no values pass.
bool check_pose_frames(std::span<const float> values, std::size_t frame_count);

// True when there are 2135 source values (5 body frames) and 208 face values, all finite, and
// every quaternion of the source frames is of unit length computed in single precision.
bool check_initial_history(std::span<const float> source, std::span<const float> face);

// Note the sense: true when `payload` is NOT a valid pose-frame payload (not exactly 22992 bytes,
// a value that is not finite, or a face weight outside [0, 1]). Body values are not judged here.
bool check_pose_frame(std::span<const std::uint8_t> payload);

// Consecutive little-endian 4-byte floats; a trailing partial value is dropped.
std::vector<float> tail_bytes_to_floats(std::span<const std::uint8_t> bytes);

}  // namespace client::animation
