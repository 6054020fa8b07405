// The device owner's handle: its request queue with one reply slot per request, the status and
// local port it keeps, its link, the checks the commands make on it, and its start and shutdown.
//
// The device owner is one thread, the only party that talks to the device. Commands never touch
// the device: they check their input, post one TessaryOwnerRequest and wait at most 3 seconds for
// the answer. An owner loop (given to start_tessary_owner) must keep this contract:
// - answer each message it takes at most once, on that message's own reply slot
//   (tessary_owner_answer); it may skip, unanswered, a message whose `abandoned` flag is set or
//   whose `deadline` has passed;
// - keep the link consistent: move it only through the owner's moves of tessary_link.h, so that
//   the state's link id equals the link's `link_id` while a link exists;
// - leave the loop within 100 ms after `stop_requested` is set, by receiving with a timeout of
//   at most kTessaryOwnerStopLatency: shutdown joins the thread without waking it.
// Whatever the loop does, ending it (or throwing out of it) closes the queue's receiving end and
// sets `owner_ended`; no exception leaves the owner thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/auth/auth_state.h"
#include "common/blocking_channel.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/named_thread.h"
#include "common/poison_mutex.h"
#include "kit/job.h"
#include "kit/runtime.h"
#include "tessary_api/tessary_link.h"
#include "tessary_api/tessary_media_session.h"
#include "tessary_api/tessary_records.h"
#include "tessary_api/tessary_snapshots.h"

namespace client::tessary {

inline constexpr std::size_t kTessaryOwnerQueueCapacity = 32;
// How long a command waits for the owner's answer to one request.
inline constexpr std::chrono::seconds kTessaryOwnerReplyWait{3};
// How soon an owner loop leaves after a stop is asked.
inline constexpr std::chrono::milliseconds kTessaryOwnerStopLatency{100};
inline constexpr std::string_view kTessaryOwnerThreadName = "tessary-owner";

// ---- the local media port ----

// The latest accepted producer report, with its receipt (link age in milliseconds) and ticket.
struct TessaryProducerReceipt {
  ProducerReport report;
  std::uint64_t receipt_ms = 0;
  std::uint32_t ticket = 0;
};

// The state of the local media stream to one device connection. The owner writes the stream's
// fields; the commands read them.
struct TessaryLocalPort {
  std::string_view phase = "idle";  // idle, negotiating, consent, opening, live, closed
  std::optional<std::string> connection_id;
  std::uint32_t ticket = 0;  // 0: none
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t fps = 0;
  std::uint32_t max_encoded_bytes = 0;
  bool audio_ready = false;
  std::uint32_t audio_generation = 0;
  bool talking = false;
  bool microphone_authorized = false;
  std::uint32_t sent_frames = 0;
  std::uint32_t device_frames = 0;
  std::uint64_t playback_samples = 0;  // answered as decimal text
  std::uint32_t microphone_packets = 0;
  std::optional<common::Code> problem;
  std::deque<TessaryLocalInputEvent> input;
  // While set and answering true, queued microphone audio stays queued for the page.
  std::function<bool()> microphone_gate;
  std::optional<TessaryProducerReceipt> latest_report;
};

// ---- requests ----

// The pairing start record, filled in by the pairing flow.
struct TessaryPairingStart;

struct TessaryScanRequest {};
struct TessaryConnectRequest {
  std::string candidate_id;
  auth::SignInCheck sign_in;  // kept in the link state by the owner
};
struct TessaryDisconnectRequest {
  std::string connection_id;
};
struct TessaryPairingConfirm {
  std::string view_id;
};
struct TessaryPairingClose {
  std::string view_id;
};
struct TessaryPairingRequest {
  std::variant<std::shared_ptr<TessaryPairingStart>, TessaryPairingConfirm, TessaryPairingClose>
      operation;
};
struct TessaryLocalStartRequest {
  std::string connection_id;
  std::string avatar_name;
  std::uint16_t fps = 0;
};
struct TessaryLocalTestConfirmRequest {
  std::string connection_id;
  std::uint32_t ticket = 0;
};
struct TessaryLocalJpegRequest {
  std::string connection_id;
  std::vector<std::uint8_t> jpeg;
  auth::SignInCheck sign_in;
};
struct TessaryLocalPcmRequest {
  std::string connection_id;
  std::vector<std::uint8_t> pcm;
  std::shared_ptr<const TessaryPcmChunkPermit> permit;
};
struct TessaryMicReadyRequest {
  std::string connection_id;
  TessaryMediaPermission permission;
};
struct TessaryMicStopRequest {
  std::string connection_id;
};
struct TessaryLocalAudioBeginRequest {
  std::string connection_id;
  std::optional<TessaryMediaPermission> permission;  // none when the answer audio ends
};

using TessaryOwnerRequest =
    std::variant<TessaryScanRequest, TessaryConnectRequest, TessaryDisconnectRequest,
                 TessaryPairingRequest, TessaryLocalStartRequest, TessaryLocalTestConfirmRequest,
                 TessaryLocalJpegRequest, TessaryLocalPcmRequest, TessaryMicReadyRequest,
                 TessaryMicStopRequest, TessaryLocalAudioBeginRequest>;

// The candidate or connection id the request acts on; none for a scan or a pairing request.
std::optional<std::string_view> tessary_selection_id(const TessaryOwnerRequest& request);

// A successful answer carries the owner's USB status of now; a failure, one code.
using TessaryOwnerReply = common::Expected<TessaryUsbStatus>;

// One queue entry.
struct TessaryOwnerMessage {
  common::BlockingSender<TessaryOwnerReply> reply;  // capacity 1: the answer never waits
  TessaryOwnerRequest request;
  std::chrono::steady_clock::time_point enqueued_at;
  std::chrono::steady_clock::time_point deadline;  // enqueued_at + 3 s
  std::shared_ptr<std::atomic<bool>> abandoned;    // set by the command when it gives up
};

// Answers the message and closes its reply slot, so that it is answered at most once.
void tessary_owner_answer(TessaryOwnerMessage& message, TessaryOwnerReply reply);

// ---- the handle ----

using TessaryStatusLock = common::PoisonMutex<TessaryUsbStatus>;
using TessaryLocalPortLock = common::PoisonMutex<TessaryLocalPort>;

// Shared by every command and the owner thread.
struct TessaryOwnerHandle {
  TessaryOwnerHandle() = default;
  TessaryOwnerHandle(const TessaryOwnerHandle&) = delete;
  TessaryOwnerHandle& operator=(const TessaryOwnerHandle&) = delete;
  // A handle that goes away without a shutdown still stops its owner and joins its thread.
  ~TessaryOwnerHandle();

  common::BlockingSender<TessaryOwnerMessage> requests;  // sends never wait
  std::shared_ptr<TessaryStatusLock> status;
  std::shared_ptr<TessaryLocalPortLock> local_port;
  std::shared_ptr<TessaryLink> link;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<std::atomic<bool>> owner_ended;
  common::PoisonMutex<std::optional<common::NamedThread>> owner_thread;
};

// What the owner loop works with.
struct TessaryOwnerSide {
  common::BlockingReceiver<TessaryOwnerMessage> requests;
  std::shared_ptr<TessaryStatusLock> status;
  std::shared_ptr<TessaryLocalPortLock> local_port;
  std::shared_ptr<TessaryLink> link;
  std::shared_ptr<const std::atomic<bool>> stop_requested;
};

using TessaryOwnerLoop = std::function<void(TessaryOwnerSide&)>;

// Makes a handle with a queue of `capacity` messages and runs `loop` on the thread
// "tessary-owner". The link's age is measured on `clock`. Nothing in the product starts an owner
// on this platform.
std::shared_ptr<TessaryOwnerHandle> start_tessary_owner(
    TessaryOwnerLoop loop, std::size_t capacity = kTessaryOwnerQueueCapacity,
    common::MonotonicClock& clock = common::steady_clock());

// ---- what the commands do with it ----

// Posts one request and waits, on the calling thread, at most 3 s for its answer. A stop asked:
// "tessary_owner_unavailable"; a selection id that is not canonical UUID text (any version, the
// nil UUID included): "tessary_invalid_selection"; a full queue: "tessary_owner_busy"; a closed
// one: "tessary_owner_unavailable"; no answer in time, or the slot closed unanswered:
// "tessary_owner_timeout" with the message's `abandoned` set. A disconnect forgets the link of its
// connection as soon as it is queued. Otherwise the owner's answer, unchanged.
TessaryOwnerReply tessary_owner_request(TessaryOwnerHandle& handle, TessaryOwnerRequest request);

// tessary_owner_request on the runtime's blocking pool; a job that failed to join:
// "tessary_owner_unavailable".
kit::Task<TessaryOwnerReply> run_tessary_blocking(std::shared_ptr<TessaryOwnerHandle> handle,
                                                  TessaryOwnerRequest request);

// When the owner ended without a stop: revokes the link for good and answers true.
bool tessary_owner_gone(TessaryOwnerHandle& handle);

// The status as the owner keeps it now (tessary_usb_status past its slot): an owner gone,
// or a poisoned status lock, "tessary_owner_unavailable". A link whose sign-in ended is dropped
// on the way.
common::Expected<TessaryUsbStatus> tessary_owner_status(TessaryOwnerHandle& handle);

// The liveness gate of the local commands and the pairing start: a stopped or ended owner, or a
// poisoned status lock, "tessary_owner_unavailable"; then a fresh link snapshot.
common::Expected<TessaryLinkSnapshot> tessary_owner_check(TessaryOwnerHandle& handle);

// tessary_owner_check, then the pairing link check on the same link.
common::Expected<TessaryPairingLinkSnapshot> tessary_pairing_owner_check(
    TessaryOwnerHandle& handle);

// Stops the owner: later requests and checks answer "tessary_owner_unavailable", the link is
// revoked, and the owner thread is joined.
void tessary_owner_shutdown(TessaryOwnerHandle& handle);

}  // namespace client::tessary
