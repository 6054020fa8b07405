// The link record's checks and the owner's moves.
#include "tessary_api/tessary_link.h"

#include <utility>

#include "tessary_api/tessary_codes.h"

namespace client::tessary {

namespace {

// Clears the link only if it is still the one the caller read.
void clear_link_id(TessaryLink& link, std::uint64_t read) {
  // Takes `read` by value, so a mismatch throws away the refreshed expected value: a newer id the
  // owner stored after the caller's read stays in place, and a `read` of 0 can only swap 0 for 0.
  link.link_id.compare_exchange_strong(read, 0);
}

// The link `link_id` under a write lock: still current, and still the state's.
bool is_current(const TessaryLink& link, const TessaryLinkState& state, std::uint64_t link_id) {
  // All three must hold. After a snapshot or an invalidate clears only the atomic id, the state
  // still names the link, yet make_ready and set_pairing answer changed until make_linked stores a
  // new id.
  return state.kind != TessaryLinkKind::none && state.link_id == link_id &&
         link.link_id.load() == link_id;
}

}  // namespace

// Treats the count as nanoseconds and floors it to whole milliseconds; for example 2,345,678,901
// ns gives 2 * 1000 + 345,678,901 / 1,000,000 = 2000 + 345 = 2345.
common::Expected<std::uint64_t> tessary_elapsed_ms(common::MonotonicClock::duration elapsed) {
  const std::int64_t ns = elapsed.count();
  if (ns < 0) {
    return common::fail(kTessaryClockExhausted);
  }
  const auto whole = static_cast<std::uint64_t>(ns);
  return whole / 1'000'000'000u * 1000u + whole % 1'000'000'000u / 1'000'000u;
}

common::Expected<std::uint64_t> tessary_link_age_ms(const TessaryLink& link) {
  // Counts from created_at, which is set once when the record is built; none of the owner's moves
  // resets it.
  return tessary_elapsed_ms(link.clock.now() - link.created_at);
}

common::Expected<TessaryLinkSnapshot> tessary_link_snapshot(TessaryLink& link) {
  const std::uint64_t loaded = link.link_id.load();
  // A lock-free early exit; both fields are read again at the end, because either may change while
  // the lock is held and while the sign-in check runs.
  if (loaded == 0 || link.revoked.load()) {
    return common::fail(kTessaryLinkNotReady);
  }
  TessaryLinkSnapshot snapshot;
  TessaryLinkKind kind;
  auth::SignInCheck sign_in;
  {
    auto state = link.state.read();
    if (state.poisoned()) {
      return common::fail(kTessaryOwnerUnavailable);
    }
    if (state->kind == TessaryLinkKind::none) {
      return common::fail(kTessaryLinkNotReady);
    }
    // The owner replaced the link between the atomic load and taking the lock.
    if (state->link_id != loaded) {
      return common::fail(kTessaryLinkChanged);
    }
    kind = state->kind;
    snapshot.connection_id = state->connection_id;
    if (kind == TessaryLinkKind::ready) {
      snapshot.value128 = state->ready.value128;
      snapshot.value64 = state->ready.value64;
      snapshot.value32 = state->ready.value32;
    }
    // Every field is copied out so nothing below needs the lock; the sign-in check also runs on a
    // link that is only linked, so a lapsed sign-in drops it before it ever becomes ready.
    sign_in = state->sign_in;
  }
  // Asked outside the lock: it takes the sign-in state's lock. A link without a binding has no
  // sign-in that could still hold.
  if (!sign_in || !sign_in()) {
    // Only the atomic id is cleared, and only if it still equals `loaded`; the state keeps its
    // kind, so later snapshots stop at the first check with not-ready.
    clear_link_id(link, loaded);
    return common::fail(kTessaryAuthChanged);
  }
  if (kind != TessaryLinkKind::ready) {
    return common::fail(kTessaryLinkNotReady);
  }
  auto age = tessary_link_age_ms(link);
  if (!age) {
    return common::fail(age.error());
  }
  // A revoke or a new link since the first load makes the copied fields stale.
  if (link.revoked.load() || link.link_id.load() != loaded) {
    return common::fail(kTessaryLinkChanged);
  }
  snapshot.link_id = loaded;
  snapshot.age_ms = *age;
  return snapshot;
}

common::Expected<TessaryPairingLinkSnapshot> tessary_pairing_link_check(TessaryLink& link) {
  auto snapshot = tessary_link_snapshot(link);
  if (!snapshot) {
    return common::fail(snapshot.error());
  }
  const std::uint64_t link_id = snapshot->link_id;
  bool registered;
  {
    auto state = link.state.read();
    if (state.poisoned()) {
      return common::fail(kTessaryOwnerUnavailable);
    }
    // A link replaced or dropped since the snapshot reads as unregistered here, but as changed in
    // the third read below.
    if (state->kind == TessaryLinkKind::none || state->link_id != link_id) {
      return common::fail(kTessaryPairingRpcUnregistered);
    }
    registered = state->pairing_rpc;
  }
  if (!registered || link_id == 0 || link.revoked.load() || link.link_id.load() != link_id) {
    return common::fail(kTessaryPairingRpcUnregistered);
  }
  // A third lock, taken after the lock-free fields were rechecked, so the pairing bytes come from
  // a state that still names the snapshot's link.
  auto state = link.state.read();
  if (state.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  if (state->kind == TessaryLinkKind::none || state->link_id != link_id) {
    return common::fail(kTessaryLinkChanged);
  }
  return TessaryPairingLinkSnapshot{*snapshot, state->pairing_bytes};
}

void tessary_link_invalidate(TessaryLink& link, std::string_view id_text) {
  // Text that does not parse as a UUID names no connection, so nothing is touched.
  const std::optional<common::Uuid> id = common::parse_uuid(id_text);
  if (!id) {
    return;
  }
  auto state = link.state.read();
  if (state.poisoned() || state->kind == TessaryLinkKind::none || state->connection_id != *id) {
    return;
  }
  // Clears by the state's own id while the read lock is held; the owner's moves need the write
  // lock, so that id cannot change underneath.
  clear_link_id(link, state->link_id);
}

common::Expected<void> tessary_link_make_linked(TessaryLink& link, std::uint64_t link_id,
                                                const common::Uuid& connection_id,
                                                auth::SignInCheck sign_in) {
  auto state = link.state.write();
  if (state.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  // Building a fresh state drops the previous link's ready values and its pairing registration
  // along with it.
  TessaryLinkState fresh;
  fresh.kind = TessaryLinkKind::linked;
  fresh.sign_in = std::move(sign_in);
  fresh.link_id = link_id;
  fresh.connection_id = connection_id;
  *state = std::move(fresh);
  // Published while the state is still held: a reader that sees the new id waits for this write
  // and then finds the state that belongs to it.
  link.link_id.store(link_id);
  return {};
}

common::Expected<void> tessary_link_make_ready(TessaryLink& link, std::uint64_t link_id,
                                               const TessaryReadyValues& values) {
  auto state = link.state.write();
  if (state.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  if (!is_current(link, *state, link_id)) {
    return common::fail(kTessaryLinkChanged);
  }
  // Only kind and the ready values change; the connection, the sign-in binding and the pairing
  // registration stay as make_linked and set_pairing left them.
  state->kind = TessaryLinkKind::ready;
  state->ready = values;
  return {};
}

common::Expected<void> tessary_link_set_pairing(TessaryLink& link, std::uint64_t link_id,
                                                bool registered,
                                                std::array<std::uint8_t, 2> pairing_bytes) {
  auto state = link.state.write();
  if (state.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  if (!is_current(link, *state, link_id)) {
    return common::fail(kTessaryLinkChanged);
  }
  state->pairing_rpc = registered;
  state->pairing_bytes = pairing_bytes;
  return {};
}

common::Expected<void> tessary_link_drop(TessaryLink& link) {
  auto state = link.state.write();
  if (state.poisoned()) {
    return common::fail(kTessaryOwnerUnavailable);
  }
  // Cleared by the state's id while the write lock is held; with no link that id is 0, and the
  // swap changes nothing.
  clear_link_id(link, state->link_id);
  *state = TessaryLinkState{};
  return {};
}

}  // namespace client::tessary
