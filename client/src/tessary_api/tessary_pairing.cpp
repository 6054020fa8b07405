// The pairing state, its views, the subject digest, the start registry and the focus gate.
#include "tessary_api/tessary_pairing.h"

#include <algorithm>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "tessary_api/tessary_codes.h"

namespace client::tessary {

namespace {

// The ceiling that the focus epoch, the view generation and the registry sequence are checked
// against before each is raised, so none of them ever wraps back to a value already handed out.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The phases the page accepts. "ready" is shown only by the commands' upgrade and is never stored.
constexpr std::array<std::string_view, 21> kPairingPhases{
    "unavailable", "ready",          "starting",       "handshake",     "compare",
    "waiting_device", "saving",      "complete",       "uncertain",     "record_exists",
    "rate_limited", "device_not_ready", "failed",      "cancelling",    "cancelled",
    "inactive",    "closed",         "authenticating", "activating",    "auth_verified",
    "session_active",
};

// True when all bytes of the UUID are zero; the subject digest refuses such an identity.
bool all_zero(const common::Uuid& id) {
  return std::all_of(id.bytes.begin(), id.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Builds a snapshot that carries only the view id and phase; code and confirm flag keep their
// defaults, so the "inactive" and "closed" answers never show a code.
TessaryPairingViewSnapshot snapshot_of(std::string_view view_id, std::string_view phase) {
  TessaryPairingViewSnapshot s;
  s.view_id = std::string(view_id);
  s.phase = phase;
  return s;
}

// Advances the focus epoch by one; an exhausted epoch closes the gate for good instead.
void advance_focus_epoch(TessaryPairingState& state) {
  // The compare-exchange loop lets concurrent focus events each add exactly one; on failure
  // compare_exchange_weak reloads `seen`, so the ceiling test runs again on the newer value. For
  // example, two events that both read 5 end at 7, not 6.
  std::uint64_t seen = state.focus_epoch.load();
  while (true) {
    if (seen == kMax64) {
      state.closed.store(true);
      state.focused.store(false);
      return;
    }
    if (state.focus_epoch.compare_exchange_weak(seen, seen + 1)) {
      return;
    }
  }
}

// A view's stored epoch is passed in: any focus change since then has moved the epoch, so the gate
// stays shut for that view even if focus came back.
bool gate_open_in(const TessaryPairingState& state, std::uint64_t epoch) {
  return !state.closed.load() && state.focused.load() && state.focus_epoch.load() == epoch;
}

// Bytes 0..15 take the device identity and 16..31 the fixed identity.
TessaryPairingKey registry_key(const TessaryPairingSubject& subject) {
  TessaryPairingKey key{};
  std::copy(subject.device_identity.bytes.begin(), subject.device_identity.bytes.end(),
            key.begin());
  std::copy(subject.fixed_identity.bytes.begin(), subject.fixed_identity.bytes.end(),
            key.begin() + 16);
  return key;
}

// The values a start compares before and after calling the exchange.
bool same_view(const TessaryValidatedView& a, const TessaryValidatedView& b) {
  // Phase, alive token and sign-in check are left out, so a phase written while the exchange ran
  // does not count as a different view.
  return a.view.view_id == b.view.view_id && a.view.generation == b.view.generation &&
         a.view.focus_epoch == b.view.focus_epoch && a.view.sign_in_epoch == b.view.sign_in_epoch &&
         a.view.identity == b.view.identity && a.view.subject == b.view.subject &&
         a.identity == b.identity;
}

// Whether a phase write keeps the page's rule; the fixed text of the phase when it does.
std::optional<std::string_view> checked_phase(std::string_view phase,
                                              const std::optional<TessaryPairingCode>& code,
                                              bool confirm_enabled) {
  // The returned text is the array's own static element, not the caller's buffer;
  // TessaryPairingPhase keeps only a string_view, so storing the caller's text could outlive it.
  const auto known = std::find(kPairingPhases.begin(), kPairingPhases.end(), phase);
  if (known == kPairingPhases.end() || *known == "ready") {
    return std::nullopt;
  }
  const bool compare = *known == "compare";
  // Code, confirm flag and "compare" must agree all three ways: "compare" with code "123456" and
  // confirm true passes; "saving" with confirm true, or "compare" without a code, is refused.
  if (code.has_value() != compare || confirm_enabled != compare) {
    return std::nullopt;
  }
  if (code && !std::all_of(code->begin(), code->end(),
                           [](std::uint8_t b) { return b >= '0' && b <= '9'; })) {
    return std::nullopt;
  }
  return *known;
}

}  // namespace

// ---- the subject digest ----

common::Uuid TessaryConnectionIdentity::device_identity() const {
  common::Uuid id;
  // Takes the first 16 of the 48 identity values.
  std::copy(values.begin(), values.begin() + 16, id.bytes.begin());
  return id;
}

common::Expected<TessaryPairingSubject> tessary_pairing_subject_digest(
    std::string_view subject, const common::Uuid& device_identity,
    const common::Uuid& fixed_identity) {
  // The cast to unsigned char keeps bytes from 0x80 up from reading as negative and being taken
  // for control bytes; a tab (0x09) or DEL is refused.
  const bool control = std::any_of(subject.begin(), subject.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
  if (subject.empty() || subject.size() > kPairingSubjectMaxBytes || control ||
      all_zero(device_identity) || all_zero(fixed_identity)) {
    return common::fail(kTessaryPairingIdentityInvalid);
  }
  common::Sha256 hash;
  const auto bytes = [](std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  // Because control bytes, 0x00 among them, are refused in the subject, this separator cannot
  // occur in it, so label and subject always split at one place.
  const std::uint8_t separator = 0x00;
  hash.update(bytes(kPairingSubjectLabel));
  hash.update(std::span(&separator, 1));
  hash.update(bytes(subject));
  return TessaryPairingSubject{hash.finish(), device_identity, fixed_identity};
}

// ---- the focus gate ----

void tessary_pairing_focus_changed(TessaryPairingState& state, bool focused) {
  if (state.closed.load()) {
    return;
  }
  // exchange answers the previous value, so only a real change advances the epoch: false then true
  // moves it from 0 to 1, and a second true leaves it.
  if (state.focused.exchange(focused) != focused) {
    advance_focus_epoch(state);
  }
}

void tessary_pairing_close_requested(TessaryPairingState& state) {
  if (state.closed.load()) {
    return;
  }
  // The epoch moves only when the window was focused; a close while unfocused changes nothing.
  if (state.focused.exchange(false)) {
    advance_focus_epoch(state);
  }
}

// ---- operations on the state ----

common::Expected<TessaryPairingViewSnapshot> open_pairing_view(TessaryPairingState& state,
                                                               std::string_view connection_id,
                                                               const PairingSignIn& sign_in) {
  if (state.closed.load() || !state.focused.load()) {
    return common::fail(kTessaryPairingInactive);
  }
  // Read after the gate check and stored in the view; any later focus change moves the epoch and
  // makes every validation of this view fail.
  const std::uint64_t focus_epoch = state.focus_epoch.load();
  if (!common::is_canonical_uuid_form(connection_id)) {
    return common::fail(kTessaryInvalidSelection);
  }
  // Relies on the canonical-form check just above, so the parse result is taken directly.
  const common::Uuid connection = common::parse_uuid(connection_id).value();
  auto identity = state.identity_source();
  if (!identity) {
    return common::fail(identity.error());
  }
  if (identity->connection_id != connection) {
    return common::fail(kTessaryAuthChanged);
  }
  // An empty binding is refused before it is called.
  if (sign_in.auth_epoch == 0 || !sign_in.binding || !sign_in.binding()) {
    return common::fail(kTessaryAuthChanged);
  }
  auto subject = tessary_pairing_subject_digest(sign_in.subject, identity->device_identity());
  if (!subject) {
    return common::fail(kTessaryPairingIdentityInvalid);
  }
  auto view_id = common::random_uuid_v4_text();
  if (!view_id) {
    return common::fail(kTessaryPairingUnavailable);
  }
  {
    auto slot = state.views.try_write();
    if (!slot || slot->poisoned()) {
      return common::fail(kTessaryOwnerBusy);
    }
    // Tested before the increment, so an exhausted generation refuses the open and leaves the
    // earlier view in place.
    if ((*slot)->generation == kMax64) {
      return common::fail(kTessaryPairingUnavailable);
    }
    (*slot)->generation += 1;
    TessaryPairingView view;
    view.view_id = *view_id;
    view.sign_in = sign_in.binding;
    view.sign_in_epoch = sign_in.auth_epoch;
    view.alive = std::make_shared<std::atomic<bool>>(true);
    view.generation = (*slot)->generation;
    view.focus_epoch = focus_epoch;
    view.identity = *identity;
    view.subject = *subject;
    // An earlier view goes without notice; its id is stale from now on.
    (*slot)->view = std::move(view);
  }
  // Answered after the lock is let go, because the status reads the view lock again; a fresh view
  // shows "unavailable", or "inactive" if focus already moved.
  return pairing_view_status(state, *view_id);
}

common::Expected<TessaryPairingView> read_pairing_view(const TessaryPairingState& state,
                                                       std::string_view view_id) {
  auto slot = state.views.read();
  if (slot.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  if (!slot->view || slot->view->view_id != view_id) {
    return common::fail(kTessaryPairingStaleView);
  }
  // The copy shares the alive token with the stored view, so killing the copy kills the view.
  return *slot->view;
}

common::Expected<TessaryValidatedView> validate_pairing_view(const TessaryPairingState& state,
                                                             std::string_view view_id) {
  auto view = read_pairing_view(state, view_id);
  if (!view) {
    return common::fail(view.error());
  }
  const auto kill = [&view](common::Code code) -> common::Expected<TessaryValidatedView> {
    view->alive->store(false);
    return common::fail(code);
  };
  // The epoch is read once and checked both before and after the identity source runs, so a focus
  // change during that call is still caught.
  const std::uint64_t epoch = state.focus_epoch.load();
  if (!view->alive->load() || epoch != view->focus_epoch || !gate_open_in(state, epoch) ||
      !view->sign_in()) {
    return kill(kTessaryPairingInactive);
  }
  auto identity = state.identity_source();
  if (!identity) {
    // A busy source is passing and leaves the view alive; any other source failure ends the view
    // for good.
    if (identity.error() == kTessaryOwnerBusy) {
      return common::fail(identity.error());
    }
    return kill(identity.error());
  }
  if (*identity != view->identity) {
    return kill(kTessaryPairingInactive);
  }
  // Reading again catches a close or reopen that happened while the identity source ran: the id is
  // then stale or the generation has moved.
  auto again = read_pairing_view(state, view_id);
  if (!again) {
    if (again.error() == kTessaryOwnerBusy) {
      return common::fail(again.error());
    }
    return kill(again.error());
  }
  if (again->generation != view->generation || !view->sign_in() || !gate_open_in(state, epoch) ||
      !view->alive->load()) {
    return kill(kTessaryPairingInactive);
  }
  return TessaryValidatedView{std::move(*view), std::move(*identity)};
}

common::Expected<TessaryPairingViewSnapshot> pairing_view_status(const TessaryPairingState& state,
                                                                 std::string_view view_id) {
  // The first read tells a stale id, answered as an error, from a present view that is no longer
  // current, answered as an "inactive" snapshot.
  if (auto present = read_pairing_view(state, view_id); !present) {
    return common::fail(present.error());
  }
  // Validation can kill the view as a side effect, so asking for status can end a view whose focus
  // or sign-in has moved.
  auto current = validate_pairing_view(state, view_id);
  if (!current) {
    if (current.error() == kTessaryOwnerBusy) {
      return common::fail(current.error());
    }
    return snapshot_of(view_id, "inactive");
  }
  const auto& phase = current->view.phase;
  auto s = snapshot_of(view_id, phase ? phase->phase : std::string_view("unavailable"));
  if (phase) {
    s.code = phase->code;
    s.confirm_enabled = phase->confirm_enabled;
  }
  return s;
}

common::Expected<void> update_pairing_view(TessaryPairingState& state,
                                           std::string_view view_id, std::string_view phase,
                                           std::optional<TessaryPairingCode> code,
                                           bool confirm_enabled) {
  // Checked before validation, so a refused phase neither writes nor kills the view.
  const auto fixed = checked_phase(phase, code, confirm_enabled);
  if (!fixed) {
    return common::fail(kTessaryPairingUnavailable);
  }
  auto current = validate_pairing_view(state, view_id);
  if (!current) {
    return common::fail(current.error());
  }
  auto slot = state.views.write();
  if (slot.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  // The view can be closed or reopened between validation and this waited lock; the generation
  // check keeps a write from landing on a newer view.
  if (!slot->view || slot->view->view_id != view_id ||
      slot->view->generation != current->view.generation) {
    return common::fail(kTessaryPairingStaleView);
  }
  slot->view->phase = TessaryPairingPhase{*fixed, code, confirm_enabled};
  return {};
}

common::Expected<TessaryPairingViewSnapshot> close_pairing_view(TessaryPairingState& state,
                                                                std::string_view view_id) {
  auto slot = state.views.try_write();
  if (!slot || slot->poisoned()) {
    return common::fail(kTessaryOwnerBusy);
  }
  // Only the holder of the current id can close; any other id leaves the view in place.
  if (!(*slot)->view || (*slot)->view->view_id != view_id) {
    return common::fail(kTessaryPairingStaleView);
  }
  // Its alive token goes with it, uncleared: copies in flight see a stale id, not a dead view.
  (*slot)->view.reset();
  return snapshot_of(view_id, "closed");
}

// ---- the host ----

TessaryPairingHost::~TessaryPairingHost() {
  tessary_reset_on_window_event(*this);
}

void tessary_reset_on_window_event(TessaryPairingHost& host) {
  // The closed flags are set before the registry is emptied, so a start that checks `host.closed`
  // after its exchange returns sees it and cancels.
  host.closed.store(true);
  host.state->closed.store(true);
  host.state->focused.store(false);
  std::map<TessaryPairingKey, TessaryPairingEntry> taken;
  {
    auto registry = host.registry.lock();
    // A poisoned registry is emptied all the same: its running exchanges must still be called off.
    taken = std::exchange(registry.value_even_if_poisoned().entries, {});
  }
  // Cancel flags are set after the registry lock is let go; every entry was taken out, so a start
  // still settling finds its sequence gone and cancels its own handle.
  for (auto& [key, entry] : taken) {
    if (const auto* running = std::get_if<TessaryPairingRunning>(&entry);
        running && running->operation) {
      running->operation->handle.request_cancel();
    }
  }
}

common::Expected<std::shared_ptr<TessaryPairingStart>> tessary_pairing_start_step(
    TessaryPairingHost& host, std::string_view view_id, const TessaryPairingLinkSnapshot& link) {
  auto status = pairing_view_status(*host.state, view_id);
  if (!status) {
    return common::fail(status.error());
  }
  // Any phase other than "unavailable", including "inactive" or an earlier "starting", is answered
  // as busy.
  if (status->phase != "unavailable") {
    return common::fail(kTessaryOwnerBusy);
  }
  if (host.closed.load()) {
    return common::fail(kTessaryPairingUnavailable);
  }
  auto before = validate_pairing_view(*host.state, view_id);
  if (!before) {
    return common::fail(kTessaryPairingUnavailable);
  }
  const TessaryPairingKey key = registry_key(before->view.subject);

  std::shared_ptr<TessaryPairingOperation> operation;
  std::uint64_t sequence = 0;
  {
    auto registry = host.registry.try_lock();
    if (!registry || registry->poisoned() || host.closed.load()) {
      return common::fail(kTessaryPairingUnavailable);
    }
    auto& entries = (*registry)->entries;
    const auto found = entries.find(key);
    // A running entry is joined: this start shares its operation and does not call the exchange.
    if (found != entries.end() && std::holds_alternative<TessaryPairingRunning>(found->second)) {
      operation = std::get<TessaryPairingRunning>(found->second).operation;
    } else if (found != entries.end() &&
               std::holds_alternative<TessaryPairingStarting>(found->second)) {
      return common::fail(kTessaryPairingUnavailable);
    } else {
      // A start that failed left its entry ended; a new start takes its place, so one failed
      // attempt never shuts the device out until the program restarts.
      if ((found == entries.end() && entries.size() >= kPairingRegistryLimit) ||
          (*registry)->sequence == kMax64) {
        return common::fail(kTessaryPairingUnavailable);
      }
      // The sequence tags this attempt, so the settle step and the catch block touch the entry
      // only while it is still this start's.
      sequence = ++(*registry)->sequence;
      if (found == entries.end()) {
        entries.emplace(key, TessaryPairingStarting{sequence});
      } else {
        found->second = TessaryPairingStarting{sequence};
      }
    }
  }

  if (!operation) {
    std::optional<TessaryPairingExchangeHandle> handle;
    try {
      // Called with no lock held.
      handle = host.exchange(host.state, view_id);
    } catch (...) {
      // The start fails with its task; its entry must not stay starting, which no later start
      // could ever replace. The lock is let go before the rethrow: a guard that unwinds with an
      // exception poisons its lock.
      {
        auto registry = host.registry.lock();
        if (!registry.poisoned()) {
          const auto found = registry->entries.find(key);
          const auto* starting = found == registry->entries.end()
                                     ? nullptr
                                     : std::get_if<TessaryPairingStarting>(&found->second);
          if (starting != nullptr && starting->sequence == sequence) {
            found->second = TessaryPairingEnded{};
          }
        }
      }
      throw;
    }
    bool current = false;
    // Compared against the view validated before the call, so a reopen, focus or sign-in change,
    // or identity change during the exchange call refuses the start.
    if (!host.closed.load()) {
      auto after = validate_pairing_view(*host.state, view_id);
      current = after && same_view(*before, *after);
    }
    auto registry = host.registry.lock();
    if (registry.poisoned()) {
      return common::fail(kTessaryPairingUnavailable);  // the handle is released, not cancelled
    }
    auto& entries = registry->entries;
    auto found = entries.find(key);
    const auto* starting =
        found == entries.end() ? nullptr : std::get_if<TessaryPairingStarting>(&found->second);
    // The entry was emptied by a reset or has gone; the handle has no entry left to hold it, so it
    // is cancelled.
    if (starting == nullptr || starting->sequence != sequence) {
      if (handle) {
        handle->request_cancel();
      }
      return common::fail(kTessaryPairingUnavailable);
    }
    if (!current || host.closed.load()) {
      if (handle) {
        handle->request_cancel();
      }
      // Marked ended, not erased, so the device keeps its registry slot and its next start reuses
      // it.
      found->second = TessaryPairingEnded{};
      return common::fail(kTessaryPairingUnavailable);
    }
    if (!handle) {
      found->second = TessaryPairingEnded{};
      return common::fail(kTessaryPairingUnavailable);
    }
    operation = std::make_shared<TessaryPairingOperation>(TessaryPairingOperation{*handle});
    found->second = TessaryPairingRunning{operation};
  }

  // Joining starts also write "starting"; this write validates again, and a failure answers its
  // own code while the exchange keeps running.
  if (auto marked = update_pairing_view(*host.state, view_id, "starting", std::nullopt, false);
      !marked) {
    return common::fail(marked.error());
  }
  auto start = std::make_shared<TessaryPairingStart>();
  start->view_id = std::string(view_id);
  start->state = host.state;
  // The deadline is counted from when the start was accepted, after the exchange call.
  start->deadline = std::chrono::steady_clock::now() + kPairingStartDeadline;
  start->operation = std::move(operation);
  start->link = std::make_shared<const TessaryPairingLinkSnapshot>(link);
  start->subject = before->view.subject;
  return start;
}

}  // namespace client::tessary
