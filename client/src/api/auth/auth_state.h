// AuthState: the one sign-in state of the client, its auth epoch and the checks bound to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/service_endpoint.h"
#include "common/error.h"
#include "common/parsed_url.h"
#include "common/poison_mutex.h"
#include "common/uuid.h"
#include "kit/cancel_signal.h"
#include "kit/watch.h"
#include "network/http/cached_client_list.h"

namespace client::auth {

// The sign-in codes (AuthError), in their fixed order.
inline constexpr common::Code kAuthInvalidCredentials{"auth_invalid_credentials"};
inline constexpr common::Code kAuthTransportUnavailable{"auth_transport_unavailable"};
inline constexpr common::Code kAuthRequestRejected{"auth_request_rejected"};
inline constexpr common::Code kAuthTimeout{"auth_timeout"};
inline constexpr common::Code kAuthCancelled{"auth_cancelled"};
inline constexpr common::Code kAuthInvalidResponse{"auth_invalid_response"};
inline constexpr common::Code kAuthSessionExpired{"auth_session_expired"};
inline constexpr common::Code kAuthTokenRotationUnverified{"auth_token_rotation_unverified"};
inline constexpr common::Code kAuthStoreUnavailable{"auth_store_unavailable"};
inline constexpr common::Code kAuthLocalClearFailed{"auth_local_clear_failed"};
inline constexpr common::Code kAuthStaleOperation{"auth_stale_operation"};

// The epoch never wraps: the rotation that finds it here closes the state instead.
inline constexpr std::uint32_t kLastAuthEpoch = 4294967295u;

// Who is signed in, as the sign-in service vouched for it.
struct AuthIdentity {
  std::string subject;  // "marlect:" followed by the user id
  std::string display_name;
  std::optional<std::string> email;
  std::string_view provider = "marlect";
};

// The installed bearer session; install_serial is the internal operation serial under which the
// installing operation ran.
struct InstalledSession {
  std::string token;
  AuthIdentity identity;
  std::uint64_t install_serial = 0;
};

// The key of a pending sign-in operation: the request form for operations the page may cancel
// by their request id, the internal form for those the native side starts itself.
struct OperationKey {
  enum class Form : std::uint8_t { request, internal };
  Form form = Form::internal;
  std::uint32_t auth_epoch = 0;
  common::Uuid request_id;   // request form only
  std::uint64_t serial = 0;  // internal form only

  static OperationKey for_request(std::uint32_t epoch, const common::Uuid& id) {
    return OperationKey{Form::request, epoch, id, 0};
  }
  static OperationKey for_internal(std::uint32_t epoch, std::uint64_t serial) {
    return OperationKey{Form::internal, epoch, {}, serial};
  }
  friend bool operator==(const OperationKey&, const OperationKey&) = default;
};

struct OperationKeyHash {
  std::size_t operator()(const OperationKey& key) const;
};

// One pending operation's entry: the table's publishing side of its cancel signal, and the
// signal's identity, so that a finished operation's guard never removes a later entry that
// reuses its key.
struct PendingOperation {
  kit::CancelSource cancel;
  std::uint64_t signal_id = 0;
};

// The fields under the state lock.
struct AuthGuarded {
  std::optional<InstalledSession> session;
  std::unordered_map<OperationKey, PendingOperation, OperationKeyHash> pending;
  std::uint64_t operation_serial = 0;  // the internal serial issued last
  std::uint32_t auth_epoch = 0;        // 0 = none begun
  bool closed = false;                 // set when the epoch counter is exhausted; never cleared
  std::uint64_t last_signal_id = 0;
};

// Who was signed in, by which installation, in which epoch.
struct AuthIdentitySnapshot {
  std::string subject;
  std::uint64_t install_serial = 0;
  std::uint32_t auth_epoch = 0;
};

// A current token with the epoch it belongs to.
struct Bearer {
  std::string token;
  std::uint32_t auth_epoch = 0;
};

// What the sign-in state is built from. The program takes the defaults: the built-in service
// origin and the fixed durations. Tests point it at the service double and shorten the durations.
struct AuthConfig {
  std::string endpoint{api::service_origin()};
  std::chrono::milliseconds fetch_deadline{std::chrono::seconds(15)};
  std::chrono::milliseconds install_deadline{std::chrono::seconds(5)};
  std::chrono::milliseconds client_time_limit{std::chrono::seconds(15)};
  // The service API's whole-request deadline, and the time limit of its HTTP clients.
  std::chrono::milliseconds api_request_deadline{std::chrono::seconds(15)};
  std::chrono::milliseconds api_client_time_limit{std::chrono::seconds(15)};
  // Certificates (PEM) trusted besides the platform's roots by every client built for the
  // sign-in exchange and the service API: the test CA of in-process tests. The program leaves
  // it empty; tests in a child process use SSL_CERT_FILE instead.
  std::string extra_trusted_pem;
};

class AuthState {
 public:
  // Use new_auth_state.
  AuthState(common::ParsedUrl base_url, const AuthConfig& config,
            kit::WatchSender<std::uint32_t> epoch_changes);
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  // The sign-in service's origin; the exchange joins its routes to it.
  const common::ParsedUrl& base_url() const { return base_url_; }
  // The deadline of each sign-in exchange the page commands.
  std::chrono::milliseconds fetch_deadline() const { return fetch_deadline_; }
  // The deadline of the session check before a token is installed.
  std::chrono::milliseconds install_deadline() const { return install_deadline_; }
  // The HTTP clients of the sign-in exchange, one per route, oldest first.
  network::CachedClientList& clients() { return clients_; }
  // Handed to every HTTP client built for clients().
  std::chrono::milliseconds client_time_limit() const { return client_time_limit_; }

  // The epoch change notification: the last published epoch and a publication counter.
  kit::WatchSender<std::uint32_t>& epoch_changes() { return epoch_changes_; }
  const kit::WatchSender<std::uint32_t>& epoch_changes() const { return epoch_changes_; }

  // The state lock. Holders keep it for one operation or one check-and-install step, never
  // across a network exchange or any other wait.
  common::PoisonMutex<AuthGuarded>& lock_state() { return state_; }

 private:
  common::ParsedUrl base_url_;
  std::chrono::milliseconds fetch_deadline_;
  std::chrono::milliseconds install_deadline_;
  network::CachedClientList clients_;
  std::chrono::milliseconds client_time_limit_;
  kit::WatchSender<std::uint32_t> epoch_changes_;
  common::PoisonMutex<AuthGuarded> state_;
};

// Builds the state from its configuration; an endpoint that is not an https origin fails with
// "auth_transport_unavailable".
common::Expected<std::shared_ptr<AuthState>> new_auth_state(const AuthConfig& config = {});

// True only when the lock is not poisoned, epoch is not 0, the state is not closed and epoch is
// the current one.
bool auth_epoch_is_current(AuthState& state, std::uint32_t epoch);

// Whether token is, byte for byte, the token installed under epoch: "auth_transport_unavailable"
// (poisoned), "auth_stale_operation" (closed, epoch 0 or not current) or "auth_request_rejected"
// (no session, or another token).
common::Expected<void> verify_auth_token(AuthState& state, std::uint32_t epoch,
                                         std::string_view token);

// Withdraws the installed session and every pending operation, then moves the epoch on by one
// and publishes it. A closed state, or an epoch at its last value, closes the state instead,
// publishes the unchanged epoch and fails with "auth_stale_operation". A poisoned lock changes
// and publishes nothing: "auth_transport_unavailable".
common::Expected<std::uint32_t> rotate_auth_epoch(AuthState& state);

// A pending operation's hold on its table entry. Ending it removes the entry, unless a rotation
// or the finishing step removed it first or a later operation now owns the key.
class OperationGuard {
 public:
  OperationGuard(OperationGuard&&) noexcept = default;
  OperationGuard& operator=(OperationGuard&&) = delete;
  OperationGuard(const OperationGuard&) = delete;
  ~OperationGuard();

  const OperationKey& key() const { return key_; }
  // What the operation waits on.
  kit::CancelToken& cancelled() { return token_; }

 private:
  friend common::Expected<OperationGuard> begin_auth_operation(
      const std::shared_ptr<AuthState>& state, std::uint32_t epoch,
      std::optional<common::Uuid> request_id);
  OperationGuard(OperationKey key, std::shared_ptr<AuthState> state, kit::CancelSource source,
                 kit::CancelToken token, std::uint64_t signal_id)
      : key_(key),
        state_(std::move(state)),
        source_(std::move(source)),
        token_(std::move(token)),
        signal_id_(signal_id) {}

  OperationKey key_;
  std::shared_ptr<AuthState> state_;
  kit::CancelSource source_;
  kit::CancelToken token_;
  std::uint64_t signal_id_;
};

// Stores value in a pending operation's cancel signal, advances its counter and wakes its
// waiters; answers the value it held before. Raising it is storing true.
bool cancel_auth_operation(kit::CancelSource& side, bool value);

// Registers a pending operation of epoch: under the request's id, or, without one, under the
// next internal serial. Fails with "auth_transport_unavailable" (poisoned lock),
// "auth_stale_operation" (epoch 0, not current, state closed, serials exhausted) or
// "auth_request_rejected" (the key is already pending).
common::Expected<OperationGuard> begin_auth_operation(const std::shared_ptr<AuthState>& state,
                                                      std::uint32_t epoch,
                                                      std::optional<common::Uuid> request_id);

// Run by the caller under the state lock it already holds: removes the entry of key when the
// state is open and epoch is still current. "auth_stale_operation" leaves the entry for the
// guard; a missing entry or a raised signal is "auth_cancelled".
common::Expected<void> finish_auth_operation(AuthGuarded& guarded, std::uint32_t epoch,
                                             const OperationKey& key);

// The installing step of a token installation, under one hold of the state lock: the operation
// must finish (finish_auth_operation for epoch and its key), and no later internal operation may
// have begun since (its serial is still the last one issued, else "auth_stale_operation"); then
// token and identity replace the installed session whole. A poisoned lock is
// "auth_transport_unavailable". Any failure leaves the installed session as it was.
common::Expected<void> install_auth_session(AuthState& state, std::uint32_t epoch,
                                            const OperationGuard& operation, std::string token,
                                            AuthIdentity identity);

// A copy of the installed token with the current epoch: "auth_transport_unavailable" (poisoned),
// "auth_stale_operation" (closed) or "auth_session_expired" (no session).
common::Expected<Bearer> current_bearer(AuthState& state);

// Who is signed in now: "auth_transport_unavailable" (poisoned), "auth_stale_operation" (closed
// or no epoch begun) or "auth_session_expired" (no session).
common::Expected<AuthIdentitySnapshot> auth_identity_snapshot(AuthState& state);

// True only while the same identity (subject, install serial) is installed under the same
// non-zero epoch of an open, unpoisoned state.
bool auth_snapshot_is_current(AuthState& state, const AuthIdentitySnapshot& snapshot);

// A callable bound to one sign-in: answers auth_snapshot_is_current for the snapshot, holding
// the state for as long as it lives.
using SignInCheck = std::function<bool()>;
SignInCheck make_sign_in_check(std::shared_ptr<AuthState> state, AuthIdentitySnapshot snapshot);

// A receiver of the epoch change notification for which only later publications count.
kit::WatchReceiver<std::uint32_t> subscribe_auth_epoch(const AuthState& state);

}  // namespace client::auth
