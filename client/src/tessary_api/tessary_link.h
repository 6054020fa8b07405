// TessaryLink: the device owner's link record, the checks the commands make on it, and the moves
// that only the owner makes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "api/auth/auth_state.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/poison_rw_lock.h"
#include "common/uuid.h"

namespace client::tessary {

enum class TessaryLinkKind : std::uint8_t {
  none,
  linked,  // connected, not ready yet
  ready,
};

// What the owner records when its link becomes ready. This build only carries them: into the link
// snapshot and from there into the pairing operation.
struct TessaryReadyValues {
  std::array<std::uint8_t, 16> value128{};
  std::uint64_t value64 = 0;
  std::uint32_t value32 = 0;
};

// Under the link lock. While a link exists, `link_id` equals the link's `linkId`.
struct TessaryLinkState {
  TessaryLinkKind kind = TessaryLinkKind::none;
  TessaryReadyValues ready;  // meaningful only while kind is ready
  // Whether the sign-in under which the connection was asked for is still current.
  auth::SignInCheck sign_in;
  std::uint64_t link_id = 0;
  common::Uuid connection_id;
  bool pairing_rpc = false;                     // a pairing exchange is registered for this link
  std::array<std::uint8_t, 2> pairing_bytes{};  // the owner's; handed on unchanged
};

// One per owner handle. `link_id` and `revoked` are read without the lock. `link_id` is cleared
// only by a compare-and-swap from the value the clearing party read, so that a link made after
// that read is never cleared by it; `revoked` is only ever set, and once set the link is never
// used again.
struct TessaryLink {
  explicit TessaryLink(common::MonotonicClock& clock = common::steady_clock())
      : clock(clock), created_at(clock.now()) {}
  TessaryLink(const TessaryLink&) = delete;
  TessaryLink& operator=(const TessaryLink&) = delete;

  common::MonotonicClock& clock;
  const common::MonotonicClock::time_point created_at;  // the link age counts from here
  std::atomic<std::uint64_t> link_id{0};                // 0: no link
  common::PoisonRwLock<TessaryLinkState> state;
  std::atomic<bool> revoked{false};
};

struct TessaryLinkSnapshot {
  common::Uuid connection_id;
  std::array<std::uint8_t, 16> value128{};
  std::uint64_t link_id = 0;
  std::uint64_t value64 = 0;
  std::uint64_t age_ms = 0;
  std::uint32_t value32 = 0;
};

struct TessaryPairingLinkSnapshot {
  TessaryLinkSnapshot link;
  std::array<std::uint8_t, 2> pairing_bytes{};
};

// Whole milliseconds of an elapsed time (seconds x 1000 plus nanoseconds / 1,000,000);
// "tessary_clock_exhausted" when that is not an unsigned 64-bit number.
common::Expected<std::uint64_t> tessary_elapsed_ms(common::MonotonicClock::duration elapsed);

// The link's age now, in whole milliseconds.
common::Expected<std::uint64_t> tessary_link_age_ms(const TessaryLink& link);

// The ready link as one consistent snapshot. No link, a revoked one, kind none or a link that is
// only linked: "tessary_link_not_ready"; a link that moved meanwhile: "tessary_link_changed"; a
// poisoned lock: "tessary_owner_unavailable". A sign-in binding that no longer holds drops the
// link for good ("tessary_auth_changed", and "tessary_link_not_ready" from then on); it is asked
// outside the lock.
common::Expected<TessaryLinkSnapshot> tessary_link_snapshot(TessaryLink& link);

// The snapshot of a link that has its pairing exchange registered, with the owner's two bytes;
// "tessary_pairing_rpc_unregistered" without one.
common::Expected<TessaryPairingLinkSnapshot> tessary_pairing_link_check(TessaryLink& link);

// Forgets the link when it belongs to the connection that id_text names; anything else (text that
// is no UUID, a poisoned lock, no link, another connection) leaves it alone.
void tessary_link_invalidate(TessaryLink& link, std::string_view id_text);

// ---- the owner's moves ----
//
// Only the device owner makes these. Each keeps the state's link id equal to `link_id` while a
// link exists; a poisoned lock answers "tessary_owner_unavailable".

// A new link (non-zero id) for a connection that is not ready yet, bound to the sign-in of the
// connect request. Replaces whatever link was there.
common::Expected<void> tessary_link_make_linked(TessaryLink& link, std::uint64_t link_id,
                                                const common::Uuid& connection_id,
                                                auth::SignInCheck sign_in);

// The link `link_id` becomes ready with these values; "tessary_link_changed" when that link is no
// longer the current one.
common::Expected<void> tessary_link_make_ready(TessaryLink& link, std::uint64_t link_id,
                                               const TessaryReadyValues& values);

// Registers (or unregisters) the pairing exchange of the link `link_id`, with the owner's two
// bytes; "tessary_link_changed" when that link is no longer the current one.
common::Expected<void> tessary_link_set_pairing(TessaryLink& link, std::uint64_t link_id,
                                                bool registered,
                                                std::array<std::uint8_t, 2> pairing_bytes);

// Ends whatever link there is.
common::Expected<void> tessary_link_drop(TessaryLink& link);

}  // namespace client::tessary
