// The device media session: the binding of the companion device's audio to one live voice
// conversation, and the chunk cycle that lets the device play only the answer audio the service
// sent, chunk by chunk, in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/device_media/device_media_grant.h"
#include "api/voice_events/response_audio_state.h"
#include "common/error.h"
#include "common/poison_mutex.h"
#include "common/uuid.h"

namespace client {

class NativeServices;

namespace tessary {

// One chunk of device audio: 480 PCM16 samples.
inline constexpr std::size_t kTessaryPcmChunkBytes = 960;
inline constexpr std::uint64_t kTessaryPcmChunkSamples = 480;

// The device-media permission of one grant: true while the sign-in it was opened under is still
// the installed one, its direct session is still recorded and before its expiry, and its voice
// session still counts as live for device media. Copies share one set of terms; any thread may
// call it. It takes the sign-in state's lock and the voice session's locks in its own turn, one
// after another.
using TessaryMediaPermission = std::function<bool()>;

// What opening a device media session grants: the voice binding and the permission over it.
struct TessaryMediaGrant {
  api::DeviceMediaGrant binding;
  TessaryMediaPermission permission;
};

// The device media session of the manager: the device connection (as the page sent it), the
// voice binding, the answer the device plays, and the grant's permission.
struct TessaryMediaSession {
  std::string connection_id;
  api::DeviceMediaGrant binding;
  std::string response_id;
  TessaryMediaPermission permission;
};

// At most one media session per manager. Taken before the answer-audio state of a voice session,
// never after it.
using TessaryMediaState = common::PoisonMutex<std::optional<TessaryMediaSession>>;

// What the device owner checks while it writes a reserved chunk: the grant's permission, and that
// the answer audio still holds this very reservation.
struct TessaryPcmChunkPermit {
  TessaryMediaPermission permission;
  voice_events::SharedResponseAudioState lane;
  std::uint64_t generation = 0;
  common::Uuid id;
};

// The permission holds and, under the answer-audio lock (poisoned: false), the answer is not
// released, has the permit's generation, and is leased under the permit's id.
bool tessary_pcm_chunk_current(const TessaryPcmChunkPermit& permit);

// One chunk reserved on the answer audio while the device owner writes it. Dropping a chunk that
// was never settled abandons it (tessary_pcm_chunk_abandon): when its lease is still the one held,
// the answer's device audio ends there.
class TessaryPcmChunk {
 public:
  TessaryPcmChunk(TessaryPcmChunk&& other) noexcept;
  TessaryPcmChunk& operator=(TessaryPcmChunk&&) = delete;
  TessaryPcmChunk(const TessaryPcmChunk&) = delete;
  TessaryPcmChunk& operator=(const TessaryPcmChunk&) = delete;
  ~TessaryPcmChunk();

  // The audio the chunk stands for: the answer's bytes, padded with zero bytes to 960.
  const std::array<std::uint8_t, kTessaryPcmChunkBytes>& expected() const { return expected_; }
  const voice_events::SharedResponseAudioState& lane() const { return lane_; }
  // Shared with the device owner's request.
  const std::shared_ptr<const TessaryPcmChunkPermit>& permit() const { return permit_; }
  const common::Uuid& id() const { return id_; }
  std::uint64_t generation() const { return generation_; }
  // How many bytes of the answer the chunk covers: 960, or 1 to 959 for the answer's last chunk.
  std::size_t taken() const { return taken_; }
  std::uint64_t samples() const { return samples_; }
  bool settled() const { return settled_; }

 private:
  friend common::Expected<TessaryPcmChunk> tessary_media_state_accept_pcm(
      TessaryMediaState& state, std::string_view connection_id, std::string_view response_id,
      std::uint64_t sample_offset, std::span<const std::uint8_t> pcm);
  friend common::Expected<void> tessary_pcm_chunk_settle(TessaryPcmChunk chunk, bool delivered,
                                                         bool retry);
  TessaryPcmChunk(const std::array<std::uint8_t, kTessaryPcmChunkBytes>& expected,
                  voice_events::SharedResponseAudioState lane,
                  std::shared_ptr<const TessaryPcmChunkPermit> permit, const common::Uuid& id,
                  std::uint64_t generation, std::size_t taken);

  std::array<std::uint8_t, kTessaryPcmChunkBytes> expected_;
  voice_events::SharedResponseAudioState lane_;  // empty once moved from
  std::shared_ptr<const TessaryPcmChunkPermit> permit_;
  common::Uuid id_;
  std::uint64_t generation_;
  std::size_t taken_;
  std::uint64_t samples_ = kTessaryPcmChunkSamples;
  bool settled_ = false;
};

// Opens a grant for the device's audio (a response id, no microphone) or its microphone (no
// response id, microphone required). Codes, in the order of the checks:
// "auth_transport_unavailable" (services failed at start-up); "tessary_media_permission_denied"
// (no fitting voice session, or two); "tessary_media_unavailable" (direct-session registry
// poisoned); "tessary_media_permission_denied" (no live direct session for it, or the microphone
// asked of a text-input session); "tessary_login_required" (nobody signed in);
// "tessary_media_permission_denied" (the sign-in epoch is not the voice session's).
common::Expected<TessaryMediaGrant> tessary_media_session_open(
    const NativeServices& services, const std::optional<std::string>& response_id,
    bool microphone_required);

// Stores the session in place of any earlier one, of whatever connection: the last audio begin
// wins. A poisoned lock drops the new session: "tessary_media_unavailable".
common::Expected<void> tessary_media_state_replace(TessaryMediaState& state,
                                                   TessaryMediaSession session);

// For the session of exactly this connection: without a cancel id, drops it; with the session's
// own response id as cancel id, releases that answer's device audio (tessary_lane_release) and
// drops it; with another cancel id, keeps it. Anything else, a poisoned lock included, changes
// nothing.
void tessary_media_state_release(TessaryMediaState& state, std::string_view connection_id,
                                 const std::optional<std::string>& cancel_id);

// Drops the media session, if any; a poisoned lock is only released.
void tessary_media_state_clear(TessaryMediaState& state);

// Reserves the next chunk of the session's answer audio for the device, when pcm is byte for
// byte that chunk at the expected sample offset. "tessary_media_unavailable" (state lock
// poisoned); "tessary_media_permission_denied" (no session of this connection, permission lost,
// answer-audio lock poisoned, no or another response, released, not 960 bytes, another offset,
// other bytes); "tessary_local_busy" (a chunk is leased, or the audio is not queued yet). A refused
// chunk leaves everything as it was.
common::Expected<TessaryPcmChunk> tessary_media_state_accept_pcm(TessaryMediaState& state,
                                                                 std::string_view connection_id,
                                                                 std::string_view response_id,
                                                                 std::uint64_t sample_offset,
                                                                 std::span<const std::uint8_t> pcm);

// Settles a chunk after the device owner's answer: delivered takes its bytes off the answer audio
// and moves the device's position on by 480 samples; retry (the owner answered exactly
// "tessary_local_busy") leaves the bytes for the same chunk to be offered again; any other failure
// releases the answer's device audio. "tessary_media_permission_denied" when the answer-audio lock
// is poisoned or the chunk's reservation is no longer the one held (a later answer, a release).
// The chunk is dropped afterwards in every case.
common::Expected<void> tessary_pcm_chunk_settle(TessaryPcmChunk chunk, bool delivered, bool retry);

// The same, from the device owner's answer: none (delivered), or its failure code.
common::Expected<void> tessary_pcm_chunk_settle_reply(TessaryPcmChunk chunk,
                                                      std::optional<common::Code> owner_failure);

// What dropping an unsettled chunk does: when the answer audio is still leased under the chunk's
// id, releases it. A poisoned lock changes nothing.
void tessary_pcm_chunk_abandon(const voice_events::SharedResponseAudioState& lane,
                               const common::Uuid& chunk_id);

// Ends the device audio of the answer, when the lane still holds exactly that response: released,
// its queued bytes and its lease dropped, its generation raised. A poisoned lock changes nothing.
void tessary_lane_release(const voice_events::SharedResponseAudioState& lane,
                          std::string_view response_id);

}  // namespace tessary
}  // namespace client
