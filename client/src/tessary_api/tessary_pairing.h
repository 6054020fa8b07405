// The pairing state behind the pairing commands: the one pairing view bound to a USB connection,
// a sign-in and the main window's focus; the subject digest; the registry of in-flight starts; and
// the focus gate that the main window's events drive.
//
// A view is current only while everything it was opened under still holds: its alive token, the
// state not closed, the main window focused in the same focus epoch, the same sign-in, the same
// connection identity and the same view generation. The first check that finds otherwise clears
// the alive token for good. Phases are written only through update_pairing_view, which keeps the
// page's rule: `canPair` true exactly in "ready", `confirmEnabled` and `code` exactly in "compare".
//
// Locks: open and close only try the view lock's write side (held or poisoned:
// "tessary_owner_busy"); reads and updates wait for it (poisoned: "tessary_owner_unavailable").
// The host's registry lock is tried when a start begins and waited for when it settles (poisoned:
// "tessary_pairing_unavailable"). The focus gate is read without locks. The pairing exchange is
// called with no lock held.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/poison_mutex.h"
#include "common/poison_rw_lock.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "tessary_api/tessary_link.h"
#include "tessary_api/tessary_snapshots.h"
#include "tessary_api/tessary_usb_manager.h"

namespace client::tessary {

// ---- the subject digest ----

// The domain label hashed ahead of the subject: it names the product and the purpose, so that the
// digest can never be mistaken for one made for anything else.
inline constexpr std::string_view kPairingSubjectLabel =
    "Veltaro Tessary pairing subject digest v01";
static_assert(kPairingSubjectLabel.size() == 42);

// The application side's fixed identity: the version-5 UUID of the DNS namespace and the
// application identifier "app.veltaro.desktop", 55cfe49d-ffc3-50c7-8d64-7f9ce0a9470a.
inline constexpr common::Uuid kPairingAppIdentity{{0x55, 0xcf, 0xe4, 0x9d, 0xff, 0xc3, 0x50, 0xc7,
                                                   0x8d, 0x64, 0x7f, 0x9c, 0xe0, 0xa9, 0x47, 0x0a}};

inline constexpr std::size_t kPairingSubjectMaxBytes = 256;

// The 32-byte digest followed by the two identities it was made with (64 bytes).
struct TessaryPairingSubject {
  common::Sha256Digest digest{};
  common::Uuid device_identity;
  common::Uuid fixed_identity;
  friend bool operator==(const TessaryPairingSubject&, const TessaryPairingSubject&) = default;
};

// SHA-256 over the label, one 0x00 byte and the subject. A subject outside 1..256 bytes or holding
// a byte below 0x20 or 0x7F (bytes from 0x80 up pass), or an all-zero identity:
// "tessary_pairing_identity_invalid".
common::Expected<TessaryPairingSubject> tessary_pairing_subject_digest(
    std::string_view subject, const common::Uuid& device_identity,
    const common::Uuid& fixed_identity = kPairingAppIdentity);

// ---- the connection identity ----

// The identity of the current USB connection: its id, then 48 bytes of identity values whose first
// 16 are the device identity.
struct TessaryConnectionIdentity {
  common::Uuid connection_id;
  std::array<std::uint8_t, 48> values{};
  common::Uuid device_identity() const;
  friend bool operator==(const TessaryConnectionIdentity&,
                         const TessaryConnectionIdentity&) = default;
};

// Answers the current connection's identity, or a code ("tessary_owner_busy" when it cannot
// answer now).
using TessaryConnectionIdentitySource =
    std::function<common::Expected<TessaryConnectionIdentity>()>;

// ---- the view ----

using TessaryPairingCode = std::array<std::uint8_t, 6>;  // six ASCII digits

// A phase written through update_pairing_view; the phase text is one of the fixed texts.
struct TessaryPairingPhase {
  std::string_view phase;
  std::optional<TessaryPairingCode> code;
  bool confirm_enabled = false;
};

struct TessaryPairingView {
  std::string view_id;                        // canonical text of a random version-4 UUID
  std::optional<TessaryPairingPhase> phase;  // unset until the first write
  auth::SignInCheck sign_in;
  std::uint32_t sign_in_epoch = 0;
  // Shared by every copy of the view: clearing it in a copy kills the view itself.
  std::shared_ptr<std::atomic<bool>> alive;
  std::uint64_t generation = 0;
  std::uint64_t focus_epoch = 0;  // read at open
  TessaryConnectionIdentity identity;
  TessaryPairingSubject subject;
};

struct TessaryPairingViewSlot {
  std::optional<TessaryPairingView> view;
  std::uint64_t generation = 0;
};

struct TessaryPairingState {
  explicit TessaryPairingState(TessaryConnectionIdentitySource source)
      : identity_source(std::move(source)) {}
  TessaryPairingState(const TessaryPairingState&) = delete;
  TessaryPairingState& operator=(const TessaryPairingState&) = delete;

  const TessaryConnectionIdentitySource identity_source;
  // The focus gate. `focused` starts false: the main window's first focus event sets it.
  std::atomic<std::uint64_t> focus_epoch{0};
  std::atomic<bool> focused{false};
  std::atomic<bool> closed{false};  // once set, the state is dead
  common::PoisonRwLock<TessaryPairingViewSlot> views;
};

// ---- the focus gate (driven by the main window's events) ----

// A focus change: unless closed, stores the value and advances the focus epoch when it changed.
void tessary_pairing_focus_changed(TessaryPairingState& state, bool focused);

// A close request of the main window that goes ahead: unless closed, clears `focused` and advances
// the epoch when it was set.
void tessary_pairing_close_requested(TessaryPairingState& state);

// ---- operations on the state ----

// Opens a new view for the connection under this sign-in, replacing any earlier view, and answers
// its status. The state closed or unfocused: "tessary_pairing_inactive"; an id that is not
// canonical UUID text: "tessary_invalid_selection"; the identity source's code; another connection
// or a sign-in that is no longer current (or epoch 0): "tessary_auth_changed"; a subject the digest
// refuses: "tessary_pairing_identity_invalid"; the view lock held or poisoned: "tessary_owner_busy";
// the generation exhausted: "tessary_pairing_unavailable", nothing changed.
common::Expected<TessaryPairingViewSnapshot> open_pairing_view(TessaryPairingState& state,
                                                               std::string_view connection_id,
                                                               const PairingSignIn& sign_in);

// A copy of the current view when it has this id; "tessary_pairing_stale_view" otherwise; a
// poisoned lock: "tessary_owner_unavailable".
common::Expected<TessaryPairingView> read_pairing_view(const TessaryPairingState& state,
                                                       std::string_view view_id);

struct TessaryValidatedView {
  TessaryPairingView view;
  TessaryConnectionIdentity identity;  // what the source answers now
};

// The view when it is still current. "tessary_owner_busy" from the identity source or the second
// read passes through and leaves the view alone; any other failure kills the view and answers
// "tessary_pairing_inactive", or the source's or the second read's own code.
common::Expected<TessaryValidatedView> validate_pairing_view(const TessaryPairingState& state,
                                                             std::string_view view_id);

// The view's snapshot: phase "inactive" once it is no longer current, "unavailable" while no phase
// was written; `canPair` always false here (the commands' ready upgrade sets it).
common::Expected<TessaryPairingViewSnapshot> pairing_view_status(const TessaryPairingState& state,
                                                                 std::string_view view_id);

// The one way a phase is written, for the start and the device-side exchange. A phase that is not
// one the page knows, "ready" (which only the upgrade shows), or `code`/`confirmEnabled` outside
// "compare" (or a code of other bytes than digits): "tessary_pairing_unavailable", nothing written.
// Else the view must validate, and still be the same view of the same generation under the waited
// write lock ("tessary_pairing_stale_view"; a poisoned lock: "tessary_owner_unavailable").
common::Expected<void> update_pairing_view(TessaryPairingState& state,
                                           std::string_view view_id, std::string_view phase,
                                           std::optional<TessaryPairingCode> code,
                                           bool confirm_enabled);

// Drops the view and answers its closed snapshot. The view lock held or poisoned:
// "tessary_owner_busy"; no view of this id: "tessary_pairing_stale_view".
common::Expected<TessaryPairingViewSnapshot> close_pairing_view(TessaryPairingState& state,
                                                                std::string_view view_id);

// ---- the host and its in-flight starts ----

// What the pairing exchange answers for a start it took on: a handle whose cancel flag calls it
// off.
struct TessaryPairingExchangeHandle {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  void request_cancel() const {
    if (cancel) {
      cancel->store(true);
    }
  }
};

// Starts the device-side exchange for a view (arguments: the pairing state and the view id); no
// answer when it did not start.
using TessaryPairingExchange = std::function<std::optional<TessaryPairingExchangeHandle>(
    const std::shared_ptr<TessaryPairingState>&, std::string_view)>;

// A running exchange, shared by the registry and every start that joins it.
struct TessaryPairingOperation {
  TessaryPairingExchangeHandle handle;
};

struct TessaryPairingStarting {
  std::uint64_t sequence = 0;
};
struct TessaryPairingRunning {
  std::shared_ptr<TessaryPairingOperation> operation;
};
struct TessaryPairingEnded {};
using TessaryPairingEntry =
    std::variant<TessaryPairingStarting, TessaryPairingRunning, TessaryPairingEnded>;

// The device identity followed by the fixed identity: one entry per device.
using TessaryPairingKey = std::array<std::uint8_t, 32>;
inline constexpr std::size_t kPairingRegistryLimit = 4;

struct TessaryPairingRegistry {
  std::map<TessaryPairingKey, TessaryPairingEntry> entries;
  std::uint64_t sequence = 0;
};

// The ready value of the manager's pairing side.
struct TessaryPairingHost {
  TessaryPairingHost(std::shared_ptr<TessaryPairingState> state, TessaryPairingExchange exchange)
      : state(std::move(state)), exchange(std::move(exchange)) {}
  TessaryPairingHost(const TessaryPairingHost&) = delete;
  TessaryPairingHost& operator=(const TessaryPairingHost&) = delete;
  // A host that goes away tears its state down and calls off its running exchanges.
  ~TessaryPairingHost();

  const std::shared_ptr<TessaryPairingState> state;
  const TessaryPairingExchange exchange;
  common::PoisonMutex<TessaryPairingRegistry> registry;
  std::atomic<bool> closed{false};
};

// Closes the host and its state (unfocused), empties the registry and then sets the cancel flag of
// every running exchange. Final: nothing opens or starts afterwards.
void tessary_reset_on_window_event(TessaryPairingHost& host);

// What the exchange has done for a start so far; the device-side exchange moves it on.
enum class TessaryPairingExchangeState : std::uint8_t { initial };

inline constexpr std::chrono::seconds kPairingStartDeadline{2};

// The record that a pairing start request hands to the owner.
struct TessaryPairingStart {
  std::string view_id;
  std::shared_ptr<TessaryPairingState> state;
  TessaryPairingExchangeState exchange_state = TessaryPairingExchangeState::initial;
  std::chrono::steady_clock::time_point deadline;  // 2 s after the start was accepted
  std::shared_ptr<TessaryPairingOperation> operation;
  std::shared_ptr<const TessaryPairingLinkSnapshot> link;
  TessaryPairingSubject subject;
};

// Accepts a start of the view: only a view without a phase ("tessary_owner_busy" otherwise), while
// the host is open and the view current, for at most 4 devices at once; a second start for the
// same device joins its running exchange, and a start for a device whose last start ended (it
// failed) begins anew in that entry's place. The view then shows "starting". Every refusal of the
// registry or the exchange: "tessary_pairing_unavailable".
common::Expected<std::shared_ptr<TessaryPairingStart>> tessary_pairing_start_step(
    TessaryPairingHost& host, std::string_view view_id, const TessaryPairingLinkSnapshot& link);

}  // namespace client::tessary
