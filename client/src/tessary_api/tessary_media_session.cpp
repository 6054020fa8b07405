// Opening the device media session, keeping it, and the reserve-and-settle cycle of the device's
// answer-audio chunks.
#include "tessary_api/tessary_media_session.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "api/auth/auth_state.h"
#include "api/device_media/device_media.h"
#include "api/native_services.h"
#include "common/clock.h"
#include "tessary_api/tessary_usb_manager.h"

namespace client::tessary {

namespace {

using voice_events::ResponseAudioState;

// Everything a grant's permission answers from, shared by every copy of it.
struct PermissionTerms {
  // The sign-in state and the snapshot taken when the grant was opened; the permission holds only
  // while auth_snapshot_is_current still accepts this snapshot against that state.
  std::shared_ptr<auth::AuthState> auth_state;
  auth::AuthIdentitySnapshot snapshot;
  // Keeps the direct-session registry, and with it the clock of its expiries, alive.
  std::shared_ptr<api::ServiceApiClient> api;
  // The direct session found for this binding; its active flag and expiry are read afresh on every
  // check.
  std::shared_ptr<api::DirectSession> direct;
  // The voice-session permission: the grant's media probe.
  std::shared_ptr<api::DeviceMediaHolder> voice;
};

// Nothing is cached: each call reads all four conditions again, so a grant can turn false at any
// later call. The && short-circuits, so a failed sign-in check skips the later reads.
bool device_media_permission_holds(const PermissionTerms& terms) {
  return auth::auth_snapshot_is_current(*terms.auth_state, terms.snapshot) &&
         terms.direct->active.load(std::memory_order_acquire) &&
         terms.api->device_media().clock().now() < terms.direct->expiry && terms.voice->holds();
}

}  // namespace

// The permission is asked before the lane lock is taken, as in accept_pcm, because it takes other
// locks itself.
bool tessary_pcm_chunk_current(const TessaryPcmChunkPermit& permit) {
  if (!permit.permission()) {
    return false;
  }
  // Generation and lease together pin this exact reservation: a settle clears the lease and a
  // release raises the generation, and either makes the permit stale.
  auto lane = permit.lane->lock();
  return !lane.poisoned() && !lane->failed && lane->generation == permit.generation &&
         lane->device_lease == permit.id;
}

TessaryPcmChunk::TessaryPcmChunk(const std::array<std::uint8_t, kTessaryPcmChunkBytes>& expected,
                                 voice_events::SharedResponseAudioState lane,
                                 std::shared_ptr<const TessaryPcmChunkPermit> permit,
                                 const common::Uuid& id, std::uint64_t generation,
                                 std::size_t taken)
    : expected_(expected),
      lane_(std::move(lane)),
      permit_(std::move(permit)),
      id_(id),
      generation_(generation),
      taken_(taken) {}

// Moving a shared_ptr leaves the source empty, so other's destructor sees a null lane_ and does
// not abandon the lease now held here. settled_ is carried over so that a settled chunk stays
// quiet.
TessaryPcmChunk::TessaryPcmChunk(TessaryPcmChunk&& other) noexcept
    : expected_(other.expected_),
      lane_(std::move(other.lane_)),
      permit_(std::move(other.permit_)),
      id_(other.id_),
      generation_(other.generation_),
      taken_(other.taken_),
      samples_(other.samples_),
      settled_(other.settled_) {}

// Also runs after settle's refusals, where settled_ stays false; abandon then acts only if the
// lease still carries this id.
TessaryPcmChunk::~TessaryPcmChunk() {
  if (lane_ != nullptr && !settled_) {
    tessary_pcm_chunk_abandon(lane_, id_);
  }
}

common::Expected<TessaryMediaGrant> tessary_media_session_open(
    const NativeServices& services, const std::optional<std::string>& response_id,
    bool microphone_required) {
  if (!services.is_ready()) {
    return common::fail(auth::kAuthTransportUnavailable);
  }
  const ServiceClients& clients = *services.clients();
  auto binding =
      api::authorize_device_media(clients.voice_events, response_id, microphone_required);
  if (!binding) {
    return common::fail(binding.error());
  }
  auto direct =
      api::device_media_session(clients.api->device_media(), binding->auth_epoch, binding->agent_id,
                                binding->session_id, binding->model_id);
  if (!direct) {
    return common::fail(direct.error());
  }
  // Checked before the sign-in snapshot, so a text-input session asked for the microphone is
  // refused even when nobody is signed in.
  if (microphone_required && !(*direct)->microphone_allowed) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  auto snapshot = auth::auth_identity_snapshot(*clients.auth_state);
  if (!snapshot) {
    return common::fail(kTessaryLoginRequired);
  }
  // The voice session began under another sign-in than the one installed now.
  if (snapshot->auth_epoch != binding->auth_epoch) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  // One const set of terms is shared by every copy of the permission closure. It keeps the auth
  // state, API client, direct session and voice holder alive as long as any copy exists.
  auto terms = std::make_shared<const PermissionTerms>(PermissionTerms{
      clients.auth_state, std::move(*snapshot), clients.api, std::move(*direct), binding->holder});
  return TessaryMediaGrant{std::move(*binding),
                           [terms] { return device_media_permission_holds(*terms); }};
}

// The assignment replaces any earlier session while the lock is held. No lane is released here,
// unlike a release with a cancel id.
common::Expected<void> tessary_media_state_replace(TessaryMediaState& state,
                                                   TessaryMediaSession session) {
  auto held = state.lock();
  if (held.poisoned()) {
    return common::fail(kTessaryMediaUnavailable);
  }
  *held = std::move(session);
  return {};
}

void tessary_media_state_release(TessaryMediaState& state, std::string_view connection_id,
                                 const std::optional<std::string>& cancel_id) {
  auto held = state.lock();
  // A release from a connection that has since been replaced finds another connection_id and
  // leaves the newer session alone.
  if (held.poisoned() || !held->has_value() || (*held)->connection_id != connection_id) {
    return;
  }
  if (cancel_id) {
    if (*cancel_id != (*held)->response_id) {
      return;
    }
    // The lane is released while the media-state lock is still held, keeping the order of media
    // state first, then answer audio.
    tessary_lane_release((*held)->binding.response_state, *cancel_id);
  }
  held->reset();
}

// Unlike release, this never touches the answer audio; only the stored session goes.
void tessary_media_state_clear(TessaryMediaState& state) {
  auto session = state.lock();
  if (!session.poisoned()) {
    session->reset();
  }
}

// Both locks stay held from the checks until the chunk is built, so the lease is set on exactly
// the audio that was compared.
common::Expected<TessaryPcmChunk> tessary_media_state_accept_pcm(
    TessaryMediaState& state, std::string_view connection_id, std::string_view response_id,
    std::uint64_t sample_offset, std::span<const std::uint8_t> pcm) {
  auto held = state.lock();
  if (held.poisoned()) {
    return common::fail(kTessaryMediaUnavailable);
  }
  if (!held->has_value() || (*held)->connection_id != connection_id) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  const TessaryMediaSession& session = **held;
  // Asked before the answer-audio lock: it takes the sign-in and voice-session locks itself.
  if (!session.permission()) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  const voice_events::SharedResponseAudioState& shared_lane = session.binding.response_state;
  auto lane = shared_lane->lock();
  if (lane.poisoned()) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  // Example: a device_offset of 4800 means ten 480-sample chunks were delivered, so only a
  // sample_offset of 4800 is accepted next.
  if (!lane->active_response_id || *lane->active_response_id != response_id || lane->failed ||
      pcm.size() != kTessaryPcmChunkBytes || sample_offset != lane->device_offset) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  if (lane->device_lease) {
    return common::fail(kTessaryLocalBusy);
  }
  const std::size_t queued = lane->pcm.size();
  std::size_t taken = 0;
  // Example: with 1500 bytes queued, taken is 960, and 540 bytes remain after delivery. If the
  // answer is completed, the next chunk takes those 540. If it is not completed, the device gets
  // busy until more audio arrives.
  if (queued >= kTessaryPcmChunkBytes) {
    taken = kTessaryPcmChunkBytes;
  } else if (queued > 0 && lane->completed) {
    taken = queued;  // the answer's last, short chunk
  } else {
    return common::fail(kTessaryLocalBusy);
  }
  // The array starts zero-filled, so a short last chunk must be sent padded with zeros to 960
  // bytes to pass the comparison.
  std::array<std::uint8_t, kTessaryPcmChunkBytes> expected{};
  std::copy_n(lane->pcm.begin(), taken, expected.begin());
  if (!std::equal(pcm.begin(), pcm.end(), expected.begin())) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  // The id is drawn only after every check has passed, so a refused offer never sets device_lease.
  const std::optional<common::Uuid> id = common::random_uuid_v4();
  if (!id) {
    // No lease can be drawn without the random source; nothing was reserved.
    return common::fail(kTessaryMediaUnavailable);
  }
  lane->device_lease = *id;
  // The permit copies the permission closure and the lane, so the owner can check whether the
  // chunk is current without the media-state lock.
  auto permit = std::make_shared<const TessaryPcmChunkPermit>(
      TessaryPcmChunkPermit{session.permission, shared_lane, lane->generation, *id});
  // samples_ keeps its default of 480 even for a short last chunk, so delivering that chunk also
  // moves device_offset by 480.
  return TessaryPcmChunk(expected, shared_lane, std::move(permit), *id, lane->generation, taken);
}

// The chunk is taken by value and destroyed when settle returns.
common::Expected<void> tessary_pcm_chunk_settle(TessaryPcmChunk chunk, bool delivered, bool retry) {
  auto lane = chunk.lane_->lock();
  if (lane.poisoned()) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  if (lane->generation != chunk.generation_ || lane->device_lease != chunk.id_) {
    return common::fail(kTessaryMediaPermissionDenied);
  }
  // delivered is tested first, so retry is ignored whenever delivered is true.
  if (delivered) {
    // Neither can happen while the voice session empties the audio only together with a new
    // generation, and a response never reaches 2^64 samples; either would leave the device's
    // position untrackable, so the answer's device audio ends as after a failed delivery.
    const bool beyond_audio = chunk.taken_ > lane->pcm.size();
    // Written as a subtraction so the check itself cannot overflow.
    const bool offset_overflows =
        lane->device_offset > std::numeric_limits<std::uint64_t>::max() - chunk.samples_;
    if (beyond_audio || offset_overflows) {
      voice_events::refuse_response(*lane);
      // The lane was already refused here, so this stops the destructor from calling abandon a
      // second time.
      chunk.settled_ = true;
      return common::fail(kTessaryMediaPermissionDenied);
    }
    // The lease, the bytes and the offset change together under one lock, so the next accept sees
    // the new front of the queue at the new offset.
    lane->device_lease.reset();
    lane->pcm.erase(lane->pcm.begin(),
                    lane->pcm.begin() + static_cast<std::ptrdiff_t>(chunk.taken_));
    lane->device_offset += chunk.samples_;
  } else if (retry) {
    // Only the lease goes. The bytes and offset stay, so the next accept must offer the same bytes
    // at the same sample_offset.
    lane->device_lease.reset();
  } else {
    voice_events::refuse_response(*lane);
  }
  chunk.settled_ = true;
  return {};
}

common::Expected<void> tessary_pcm_chunk_settle_reply(TessaryPcmChunk chunk,
                                                      std::optional<common::Code> owner_failure) {
  // Only the device's own "not now" keeps the chunk for another try; any other failure ends it.
  const bool retry = owner_failure && *owner_failure == kTessaryLocalBusy;
  return tessary_pcm_chunk_settle(std::move(chunk), !owner_failure.has_value(), retry);
}

void tessary_pcm_chunk_abandon(const voice_events::SharedResponseAudioState& lane,
                               const common::Uuid& chunk_id) {
  auto held = lane->lock();
  // Compared by lease id alone: once a settle has cleared the lease, or another chunk holds it,
  // dropping this chunk changes nothing.
  if (!held.poisoned() && held->device_lease == chunk_id) {
    voice_events::refuse_response(*held);
  }
}

void tessary_lane_release(const voice_events::SharedResponseAudioState& lane,
                          std::string_view response_id) {
  auto held = lane->lock();
  // An empty active_response_id never compares equal, so a lane with no active response is left
  // alone.
  if (!held.poisoned() && held->active_response_id == response_id) {
    voice_events::refuse_response(*held);
  }
}

}  // namespace client::tessary
