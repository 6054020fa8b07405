// The sign-in state's operations: epoch rotation, pending operations, bearer and identity reads.
#include "api/auth/auth_state.h"

#include <cstring>
#include <limits>
#include <utility>

#include "network/http/build_http_client.h"

namespace client::auth {

// Every field that operator== compares (form, epoch, request id, serial) is folded in, so equal
// keys always hash equally. The form takes the high 32 bits, the epoch XORs into the low ones, the
// serial is multiplied in, and the request id is mixed 8 bytes at a time.
std::size_t OperationKeyHash::operator()(const OperationKey& key) const {
  // std::hash of the folded fields; any hash serves the table.
  std::uint64_t folded = (static_cast<std::uint64_t>(key.form) << 32) ^ key.auth_epoch;
  folded ^= key.serial * 0x9e3779b97f4a7c15ull;
  for (std::size_t i = 0; i < key.request_id.bytes.size(); i += 8) {
    std::uint64_t part = 0;
    // memcpy reads each 8-byte slice without any alignment or aliasing requirement on the id's
    // bytes.
    std::memcpy(&part, key.request_id.bytes.data() + i, 8);
    folded = (folded ^ part) * 0x100000001b3ull;
  }
  return std::hash<std::uint64_t>{}(folded);
}

// The client factory captures its ConnectOptions by value, so every client built later trusts the
// same extra PEM. The guarded fields start at their defaults: epoch 0, no session, not closed.
AuthState::AuthState(common::ParsedUrl base_url, const AuthConfig& config,
                     kit::WatchSender<std::uint32_t> epoch_changes)
    : base_url_(std::move(base_url)),
      fetch_deadline_(config.fetch_deadline),
      install_deadline_(config.install_deadline),
      clients_([options = network::ConnectOptions{{}, config.extra_trusted_pem}](
                   std::optional<std::string_view> route,
                   std::chrono::steady_clock::duration time_limit) {
        return network::build_http_client(route, time_limit, options);
      }),
      client_time_limit_(config.client_time_limit),
      epoch_changes_(std::move(epoch_changes)) {}

common::Expected<std::shared_ptr<AuthState>> new_auth_state(const AuthConfig& config) {
  // Only an origin that parse_service_origin accepts gets a state; anything else fails here before
  // a state exists.
  auto url = api::parse_service_origin(config.endpoint);
  if (!url) {
    return common::fail(kAuthTransportUnavailable);
  }
  // Nobody listens yet; receivers subscribe from the sender.
  auto [sender, unused_receiver] = kit::make_watch<std::uint32_t>(0);
  // The watch starts at 0, matching the guarded epoch 0, so nothing counts as current until the
  // first rotation.
  return std::make_shared<AuthState>(std::move(*url), config, std::move(sender));
}

bool auth_epoch_is_current(AuthState& state, std::uint32_t epoch) {
  auto guard = state.lock_state().lock();
  if (guard.poisoned()) {
    return false;
  }
  // A poisoned lock answers false rather than an error, so callers treat it as a stale epoch.
  return epoch != 0 && !guard->closed && epoch == guard->auth_epoch;
}

common::Expected<void> verify_auth_token(AuthState& state, std::uint32_t epoch,
                                         std::string_view token) {
  auto guard = state.lock_state().lock();
  if (guard.poisoned()) {
    return common::fail(kAuthTransportUnavailable);
  }
  // The epoch is checked before the token, so a token from an earlier epoch is
  // "auth_stale_operation", not "auth_request_rejected".
  if (guard->closed || epoch == 0 || epoch != guard->auth_epoch) {
    return common::fail(kAuthStaleOperation);
  }
  if (!guard->session || guard->session->token != token) {
    return common::fail(kAuthRequestRejected);
  }
  return {};
}

common::Expected<std::uint32_t> rotate_auth_epoch(AuthState& state) {
  auto guard = state.lock_state().lock();
  if (guard.poisoned()) {
    return common::fail(kAuthTransportUnavailable);
  }
  // The session is dropped first, so any bearer read after this lock is released finds none, even
  // when the state closes below.
  guard->session.reset();
  // Raising wakes each operation; the table's publishing side goes with the entry, which wakes
  // the waiters again if it was the last one.
  auto pending = std::exchange(guard->pending, {});
  for (auto& [key, entry] : pending) {
    cancel_auth_operation(entry.cancel, true);
  }
  pending.clear();
  // At kLastAuthEpoch a further +1 would wrap to 0. The state closes instead, and the unchanged
  // epoch is still published so that subscribers wake.
  if (guard->closed || guard->auth_epoch == kLastAuthEpoch) {
    guard->closed = true;
    state.epoch_changes().send(guard->auth_epoch);
    return common::fail(kAuthStaleOperation);
  }
  // For example, the first rotation takes 0 to 1, the first epoch begin_auth_operation accepts.
  guard->auth_epoch += 1;
  const std::uint32_t epoch = guard->auth_epoch;
  state.epoch_changes().send(epoch);
  return epoch;
}

bool cancel_auth_operation(kit::CancelSource& side, bool value) {
  // The return value is the flag's previous value, so a caller can tell whether the signal was
  // already raised.
  return side.store(value);
}

OperationGuard::~OperationGuard() {
  if (!state_) {
    return;  // moved from
  }
  auto guard = state_->lock_state().lock();
  // After a rotation or a finish the table is often empty, and the lookup is skipped.
  if (guard.poisoned() || guard->pending.empty()) {
    return;
  }
  auto it = guard->pending.find(key_);
  // The signal id check matters after a finish. If a new operation reused this key (the same
  // request id in the same epoch), its entry has a larger signal_id, so this older guard leaves it
  // alone.
  if (it != guard->pending.end() && it->second.signal_id == signal_id_) {
    guard->pending.erase(it);
  }
}

common::Expected<OperationGuard> begin_auth_operation(const std::shared_ptr<AuthState>& state,
                                                      std::uint32_t epoch,
                                                      std::optional<common::Uuid> request_id) {
  auto guard = state->lock_state().lock();
  if (guard.poisoned()) {
    return common::fail(kAuthTransportUnavailable);
  }
  if (epoch == 0 || guard->closed || epoch != guard->auth_epoch) {
    return common::fail(kAuthStaleOperation);
  }
  OperationKey key;
  if (request_id) {
    key = OperationKey::for_request(epoch, *request_id);
  } else {
    // The limit is checked before the increment, so the serial never wraps back onto an issued
    // value.
    if (guard->operation_serial == std::numeric_limits<std::uint64_t>::max()) {
      return common::fail(kAuthStaleOperation);
    }
    guard->operation_serial += 1;
    key = OperationKey::for_internal(epoch, guard->operation_serial);
  }
  // Internal serials are always fresh, so in practice only a repeated request id within one epoch
  // lands here.
  if (guard->pending.contains(key)) {
    return common::fail(kAuthRequestRejected);
  }
  // The source is kept twice: the table's copy lets a rotation raise it, and the guard's copy
  // lives with the operation.
  auto [source, token] = kit::make_cancel_signal();
  // Pre-increment, so the first signal id issued is 1.
  const std::uint64_t signal_id = ++guard->last_signal_id;
  guard->pending.emplace(key, PendingOperation{source, signal_id});
  return OperationGuard(key, state, std::move(source), std::move(token), signal_id);
}

common::Expected<void> finish_auth_operation(AuthGuarded& guarded, std::uint32_t epoch,
                                             const OperationKey& key) {
  // A stale finish leaves the entry in place; the guard's destructor removes it.
  if (guarded.closed || epoch != guarded.auth_epoch) {
    return common::fail(kAuthStaleOperation);
  }
  auto it = guarded.pending.find(key);
  if (it == guarded.pending.end()) {
    return common::fail(kAuthCancelled);
  }
  // The raised flag is read before erasing, since erasing drops the table's copy of the source.
  const bool cancelled = it->second.cancel.is_raised();
  guarded.pending.erase(it);
  if (cancelled) {
    return common::fail(kAuthCancelled);
  }
  return {};
}

common::Expected<void> install_auth_session(AuthState& state, std::uint32_t epoch,
                                            const OperationGuard& operation, std::string token,
                                            AuthIdentity identity) {
  auto guard = state.lock_state().lock();
  if (guard.poisoned()) {
    return common::fail(kAuthTransportUnavailable);
  }
  // A successful finish has already erased the entry, so an operation that then fails the serial
  // check below cannot install on a second try.
  if (auto finished = finish_auth_operation(*guard, epoch, operation.key()); !finished) {
    return finished;
  }
  // Of overlapping installations only the one begun last may install.
  const OperationKey& key = operation.key();
  // Request-form operations never install. For example, with internal serials 4 and 5 overlapping,
  // 4 fails here even if it finishes last, and only 5 may install.
  if (key.form != OperationKey::Form::internal || key.serial != guard->operation_serial) {
    return common::fail(kAuthStaleOperation);
  }
  guard->session = InstalledSession{std::move(token), std::move(identity), key.serial};
  return {};
}

common::Expected<Bearer> current_bearer(AuthState& state) {
  auto guard = state.lock_state().lock();
  if (guard.poisoned()) {
    return common::fail(kAuthTransportUnavailable);
  }
  if (guard->closed) {
    return common::fail(kAuthStaleOperation);
  }
  if (!guard->session) {
    return common::fail(kAuthSessionExpired);
  }
  // The token is copied out, so the caller's bearer outlives a later rotation without changing.
  return Bearer{guard->session->token, guard->auth_epoch};
}

common::Expected<AuthIdentitySnapshot> auth_identity_snapshot(AuthState& state) {
  auto guard = state.lock_state().lock();
  if (guard.poisoned()) {
    return common::fail(kAuthTransportUnavailable);
  }
  // Unlike current_bearer, epoch 0 is refused here.
  if (guard->closed || guard->auth_epoch == 0) {
    return common::fail(kAuthStaleOperation);
  }
  if (!guard->session) {
    return common::fail(kAuthSessionExpired);
  }
  return AuthIdentitySnapshot{guard->session->identity.subject, guard->session->install_serial,
                              guard->auth_epoch};
}

bool auth_snapshot_is_current(AuthState& state, const AuthIdentitySnapshot& snapshot) {
  auto guard = state.lock_state().lock();
  if (guard.poisoned()) {
    return false;
  }
  // The subject and the install serial are both compared, so reinstalling the same user still
  // invalidates older snapshots.
  return snapshot.auth_epoch != 0 && !guard->closed && snapshot.auth_epoch == guard->auth_epoch &&
         guard->session && guard->session->install_serial == snapshot.install_serial &&
         guard->session->identity.subject == snapshot.subject;
}

SignInCheck make_sign_in_check(std::shared_ptr<AuthState> state, AuthIdentitySnapshot snapshot) {
  // The lambda owns a shared_ptr, which keeps the state alive for as long as the check is held.
  return [state = std::move(state), snapshot = std::move(snapshot)] {
    return auth_snapshot_is_current(*state, snapshot);
  };
}

kit::WatchReceiver<std::uint32_t> subscribe_auth_epoch(const AuthState& state) {
  return state.epoch_changes().subscribe();
}

}  // namespace client::auth
