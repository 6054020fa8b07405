// MicUplink: a direct session's microphone frames between the command that hands one over and
// the service's receipt for it. Owned and touched by the session task alone.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/voice_events/speech_turn_state.h"
#include "api/voice_events/voice_session_commands.h"
#include "common/error.h"
#include "common/json_reader.h"
#include "kit/asio.h"
#include "kit/time.h"

namespace client::voice_events {

// The most frames held (queued and in flight together), and the width of the window of
// sequences admitted ahead of next_sequence.
inline constexpr std::size_t kMaxHeldMicFrames = 24;

struct MicUplink {
  // Admitted and not written yet, by sequence.
  std::map<std::uint64_t, MicFrameCommand> queued;
  // Written and waiting for their receipts, oldest first; their Base64 texts are released.
  std::deque<MicFrameCommand> in_flight;
  // The sequence of the next frame to write: the number of frames written so far.
  std::uint64_t next_sequence = 0;
  // The session has a socket of its own for receipts.
  bool receipt_stream_present = false;
  // The service accepted microphone uplink: frames go on the receipts socket.
  bool uplink_accepted = false;
};

// Queues the frame under its sequence. A refusal answers the frame's reply with the code, which
// also ends the session: "voice_events_backpressure" when 24 frames are held already,
// "voice_events_rejected" for a sequence outside [next_sequence, next_sequence + 24), a sample
// offset other than sequence x 2400, or a sequence already queued.
common::Expected<void> admit_mic_frame(MicUplink& uplink, MicFrameCommand frame);

// Frames held, queued and in flight together.
std::size_t held_mic_frames(const MicUplink& uplink);

// Takes the frame whose turn it is (sequence next_sequence) out of the queue; empty while it has
// not come in, however many later ones have.
std::optional<MicFrameCommand> take_next_mic_frame(MicUplink& uplink);

// The frame's write completed: it is next_sequence's, which moves on, and it waits for its
// receipt.
void mark_mic_frame_written(MicUplink& uplink, MicFrameCommand frame);

// Pairs a receipt with the oldest frame in flight and answers that frame: success when the
// receipt is that frame's (is_mic_receipt_for), else "voice_events_invalid_frame", which ends the
// session. A receipt with nothing in flight answers no frame and ends it the same way.
common::Expected<void> apply_mic_receipt(MicUplink& uplink, const common::JsonValue& receipt,
                                         std::string_view session_id);

// Nothing queued and nothing waiting for a receipt.
bool is_mic_drained(const MicUplink& uplink);

// A write through the lane, marked for the uplink, of one text message while receipts are read;
// frame_sequence names the microphone frame the message carries, if any. Its value is the early
// receipt the lane held (one for the named frame that came before the write completed).
using MicLaneResult = common::Expected<std::optional<common::JsonValue>>;
using MicFrameWrite = std::function<kit::Task<MicLaneResult>(
    std::string text, std::optional<std::uint64_t> frame_sequence)>;

// The session task's bound around a frame's writes: it races them with its watches and a 3 s
// limit, and answers the writes' own result when they end first; "voice_events_timeout" only
// for the limit's expiry. Writes that lose are cancelled and awaited to their end before it
// returns (as kit::race does), since they use the pump's frame and the speech state.
using MicWriteBound = std::function<kit::Task<MicLaneResult>(kit::Task<MicLaneResult> writes)>;

// Sends one frame taken by take_next_mic_frame:
// - re-checks it (a direct session, the sequence next_sequence, the sample offset sequence x
//   2400), else "voice_events_rejected" on its reply;
// - within the bound: notes the speech input as active now and writes the unmute commit that
//   gives (no frame named), then the frame's "vq.direct.mic" event, naming the frame; the
//   frame's Base64 text is released once its event is serialised;
// - when written: mark_mic_frame_written, apply_mic_receipt with an early receipt, and
//   uplinked_frames := next_sequence.
// A failure of the writes answers the frame's reply with the code, except the bound's expiry,
// which leaves it unanswered; any failure ends the session with its code.
kit::Task<common::Expected<void>> pump_mic_frame(
    MicUplink& uplink, SpeechTurnState& speech, const std::optional<std::string>& session_id,
    MicFrameCommand frame, kit::SteadyClock::time_point now, const MicFrameWrite& write,
    const MicWriteBound& bound, std::atomic<std::uint64_t>& uplinked_frames);

}  // namespace client::voice_events
