// The sign-in state: configuration, epoch rotation, pending operations, token check, installation,
// bearer, snapshots, poisoned lock, and all of it from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "api/service_endpoint.h"
#include "common/named_thread.h"
#include "neighbour_test_support.h"

namespace {

using namespace client::auth;
using neighbour_test::poison;
using neighbour_test::sign_in;

const std::string kId = "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f";

std::shared_ptr<AuthState> fresh_state() {
  auto state = new_auth_state();
  EXPECT_TRUE(state.has_value());
  return *state;
}

// Turns an expected-like result into "ok" or its error code's text, so each assertion compares a
// single string and a failure prints the code that actually came back.
std::string code_of(const auto& expected) {
  return expected ? std::string("ok") : std::string(expected.error().text());
}

// A fresh state sits at epoch 0, which is never current: the first rotation yields 1. With no
// sign-in, the bearer reports an expired session, while the snapshot and begin report a stale
// operation. Each rotation adds one, and only the latest value counts as current.
TEST(AuthState, AFreshStateHasNoEpochAndNoSignIn) {
  auto state = fresh_state();
  EXPECT_FALSE(auth_epoch_is_current(*state, 0));
  EXPECT_FALSE(auth_epoch_is_current(*state, 1));
  EXPECT_EQ(code_of(current_bearer(*state)), "auth_session_expired");
  EXPECT_EQ(code_of(auth_identity_snapshot(*state)), "auth_stale_operation");
  EXPECT_EQ(code_of(begin_auth_operation(state, 0, std::nullopt)), "auth_stale_operation");
  EXPECT_EQ(rotate_auth_epoch(*state).value(), 1u);
  EXPECT_EQ(rotate_auth_epoch(*state).value(), 2u);
  EXPECT_TRUE(auth_epoch_is_current(*state, 2));
  EXPECT_FALSE(auth_epoch_is_current(*state, 1));
}

// The table covers endpoint shapes. Only an https origin with no path beyond "/", no user part and
// no query is ready. Every refused shape yields auth_transport_unavailable from new_auth_state,
// from the services' failure and from auth_begin_body alike.
TEST(AuthState, TheConfigurationReachesTheStateAndEveryClient) {
  struct Case {
    const char* endpoint;
    bool ready;
  };
  const Case cases[] = {
      {"https://127.0.0.1:9443", true},
      {"https://[::1]:9443/", true},  // the root path is no path
      {"https://localhost", true},
      {"not a url", false},
      {"http://127.0.0.1:9443", false},  // tokens never travel in the clear
      {"wss://127.0.0.1:9443", false},
      {"https://127.0.0.1:9443/api", false},
      {"https://user@127.0.0.1:9443", false},
      {"https://127.0.0.1:9443?x=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    AuthConfig config;
    config.endpoint = c.endpoint;
    client::NativeServices services = client::build_realtime_clients(config);
    // ASSERT ends the whole test at the first mismatch, because the checks below it assume the
    // services were built or refused as the table says.
    ASSERT_EQ(services.is_ready(), c.ready);
    if (!c.ready) {
      EXPECT_EQ(code_of(new_auth_state(config)), "auth_transport_unavailable");
      EXPECT_EQ(services.failure().text(), "auth_transport_unavailable");
      EXPECT_EQ(code_of(client::auth_begin_body(services)), "auth_transport_unavailable");
    }
  }

  // The custom durations pass unchanged into the shared auth state. That state's base URL gains a
  // trailing slash, but the api client keeps the origin without one. Both event clients get the
  // same host and port under wss.
  AuthConfig config;
  config.endpoint = "https://127.0.0.1:9443";
  config.fetch_deadline = std::chrono::milliseconds(300);
  config.install_deadline = std::chrono::milliseconds(200);
  config.client_time_limit = std::chrono::milliseconds(100);
  client::NativeServices services = client::build_realtime_clients(config);
  const client::ServiceClients& clients = *services.clients();
  EXPECT_EQ(clients.auth_state->base_url().text(), "https://127.0.0.1:9443/");
  EXPECT_EQ(clients.auth_state->fetch_deadline(), std::chrono::milliseconds(300));
  EXPECT_EQ(clients.auth_state->install_deadline(), std::chrono::milliseconds(200));
  EXPECT_EQ(clients.auth_state->client_time_limit(), std::chrono::milliseconds(100));
  EXPECT_EQ(clients.api->base_url(), "https://127.0.0.1:9443");
  EXPECT_EQ(clients.text_events->endpoint(), "wss://127.0.0.1:9443");
  EXPECT_EQ(clients.voice_events->endpoint(), "wss://127.0.0.1:9443");
  // The api client holds the very auth state object the services expose, not a copy, so a sign-in
  // through one is seen by the other.
  EXPECT_EQ(&clients.api->auth_state(), clients.auth_state.get());

  // The program's configuration: the built-in origin and the fixed durations.
  client::NativeServices built_in = client::build_realtime_clients();
  // The default build must be ready, and its durations are 15 s fetch, 5 s install and 15 s client
  // limit.
  ASSERT_TRUE(built_in.is_ready());
  EXPECT_EQ(built_in.clients()->api->base_url(), client::api::service_origin());
  EXPECT_EQ(built_in.clients()->auth_state->fetch_deadline(), std::chrono::seconds(15));
  EXPECT_EQ(built_in.clients()->auth_state->install_deadline(), std::chrono::seconds(5));
  EXPECT_EQ(built_in.clients()->auth_state->client_time_limit(), std::chrono::seconds(15));
}

TEST(AuthState, RotationWithdrawsTheSessionAndWakesEveryPendingOperation) {
  auto state = fresh_state();
  const std::uint32_t epoch = rotate_auth_epoch(*state).value();
  sign_in(state, epoch, "tok", "marlect:ann");
  EXPECT_EQ(current_bearer(*state)->token, "tok");
  // One pending operation is keyed by request id and the other by an internal serial, so the
  // rotation is checked against both kinds.
  auto fetch = begin_auth_operation(state, epoch,
                                    common::parse_uuid("3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f"));
  ASSERT_TRUE(fetch.has_value());
  auto install = begin_auth_operation(state, epoch, std::nullopt);
  ASSERT_TRUE(install.has_value());
  auto subscriber = subscribe_auth_epoch(*state);
  EXPECT_FALSE(subscriber.has_changed());

  // One rotation does four things at once. It adds one to the epoch, raises the cancel flag of
  // every pending operation, publishes the new epoch to subscribers, and drops the installed
  // bearer. It also empties the pending map.
  EXPECT_EQ(rotate_auth_epoch(*state).value(), epoch + 1);
  EXPECT_TRUE(fetch->cancelled().is_raised());
  EXPECT_TRUE(install->cancelled().is_raised());
  EXPECT_TRUE(subscriber.has_changed());
  EXPECT_EQ(subscriber.borrow(), epoch + 1);
  EXPECT_EQ(code_of(current_bearer(*state)), "auth_session_expired");
  EXPECT_TRUE(state->lock_state().lock()->pending.empty());
  // The operation that was withdrawn cannot finish.
  auto guard = state->lock_state().lock();
  // Finishing under the old epoch with the withdrawn key fails, so late completions of a
  // rotated-out operation cannot touch the state.
  EXPECT_EQ(code_of(finish_auth_operation(*guard, epoch, install->key())), "auth_stale_operation");
}

TEST(AuthState, TheLastEpochClosesTheStateAndEveryLaterRotationPublishesAgain) {
  auto state = fresh_state();
  // The epoch is written directly under the lock, which skips billions of rotations to reach the
  // top of the range.
  state->lock_state().lock()->auth_epoch = kLastAuthEpoch - 1;
  EXPECT_EQ(rotate_auth_epoch(*state).value(), kLastAuthEpoch);
  EXPECT_TRUE(auth_epoch_is_current(*state, kLastAuthEpoch));
  auto subscriber = subscribe_auth_epoch(*state);
  // A rotation past kLastAuthEpoch fails as stale, yet it still publishes, so subscribers wake.
  // Afterwards no epoch is current, and the bearer reports stale rather than expired.
  EXPECT_EQ(code_of(rotate_auth_epoch(*state)), "auth_stale_operation");
  EXPECT_TRUE(subscriber.has_changed());
  EXPECT_EQ(subscriber.borrow_and_mark_seen(), kLastAuthEpoch);
  EXPECT_FALSE(auth_epoch_is_current(*state, kLastAuthEpoch));
  EXPECT_EQ(code_of(current_bearer(*state)), "auth_stale_operation");
  EXPECT_EQ(code_of(begin_auth_operation(state, kLastAuthEpoch, std::nullopt)),
            "auth_stale_operation");
  // The receiver was marked seen at the earlier borrow, so seeing a change again proves that every
  // failing rotation publishes, not just the first one.
  EXPECT_EQ(code_of(rotate_auth_epoch(*state)), "auth_stale_operation");
  EXPECT_TRUE(subscriber.has_changed());
}

TEST(AuthState, APoisonedLockChangesAndPublishesNothing) {
  auto state = fresh_state();
  const std::uint32_t epoch = rotate_auth_epoch(*state).value();
  auto subscriber = subscribe_auth_epoch(*state);
  poison(state->lock_state());
  // Once the lock is poisoned, rotation fails as transport unavailable and publishes nothing.
  // Reads also stop: the epoch check answers false, and the bearer and snapshot fail, instead of
  // reporting the last epoch as current.
  EXPECT_EQ(code_of(rotate_auth_epoch(*state)), "auth_transport_unavailable");
  EXPECT_FALSE(subscriber.has_changed());
  EXPECT_FALSE(auth_epoch_is_current(*state, epoch));
  EXPECT_EQ(code_of(current_bearer(*state)), "auth_transport_unavailable");
  EXPECT_EQ(code_of(auth_identity_snapshot(*state)), "auth_transport_unavailable");
  EXPECT_EQ(code_of(begin_auth_operation(state, epoch, std::nullopt)),
            "auth_transport_unavailable");
}

TEST(AuthState, ASecondOperationUnderTheSameKeyIsRefusedAndTheFirstGuardSparesALaterEntry) {
  auto state = fresh_state();
  const std::uint32_t epoch = rotate_auth_epoch(*state).value();
  const auto id = common::parse_uuid("3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F");
  std::optional<OperationGuard> first(begin_auth_operation(state, epoch, id).value());
  // While the first operation under this id is pending, a second begin with the same id is refused
  // as auth_request_rejected.
  EXPECT_EQ(code_of(begin_auth_operation(state, epoch, id)), "auth_request_rejected");
  {
    auto guard = state->lock_state().lock();
    // Finishing removes the entry for the key, which frees the id for reuse while the first guard
    // is still alive.
    EXPECT_TRUE(finish_auth_operation(*guard, epoch, first->key()).has_value());
  }
  auto second = begin_auth_operation(state, epoch, id);
  ASSERT_TRUE(second.has_value());
  first.reset();  // the finished operation's guard must not remove the new entry
  // Only the second operation's entry is left. The first guard, destroyed after its entry was
  // already finished, must not erase an entry that now carries the same key.
  EXPECT_EQ(state->lock_state().lock()->pending.size(), 1u);
}

TEST(AuthState, SnapshotsFollowEpochSubjectAndInstallation) {
  auto state = fresh_state();
  const std::uint32_t epoch = rotate_auth_epoch(*state).value();
  sign_in(state, epoch, "tok", "marlect:ann");
  auto snapshot = auth_identity_snapshot(*state);
  ASSERT_TRUE(snapshot.has_value());
  // The check is bound to the snapshot's epoch, subject and install serial, and it answers true
  // while all three still match the state.
  SignInCheck check = make_sign_in_check(state, *snapshot);
  EXPECT_TRUE(check());
  // Another installation of the same user in the same epoch is another sign-in.
  sign_in(state, epoch, "tok", "marlect:ann");
  // A second sign-in in the same epoch and for the same subject gives a new install serial, so the
  // older check turns false.
  EXPECT_FALSE(check());
  auto again = make_sign_in_check(state, auth_identity_snapshot(*state).value());
  EXPECT_TRUE(again());
  ASSERT_TRUE(rotate_auth_epoch(*state).has_value());
  EXPECT_FALSE(again());
  // A snapshot with both numeric fields at zero is never current, even with the signed-in subject.
  AuthIdentitySnapshot zero{"marlect:ann", 0, 0};
  EXPECT_FALSE(auth_snapshot_is_current(*state, zero));
}

TEST(AuthState, InternalOperationsStopWhenTheSerialsRunOut) {
  auto state = fresh_state();
  const std::uint32_t epoch = rotate_auth_epoch(*state).value();
  // The serial is set to its maximum so that the next internal begin would have to wrap.
  state->lock_state().lock()->operation_serial = std::numeric_limits<std::uint64_t>::max();
  // An internal begin refuses as stale instead of wrapping, and leaves the serial at its maximum.
  // A wrapped serial could repeat a live key.
  EXPECT_EQ(code_of(begin_auth_operation(state, epoch, std::nullopt)), "auth_stale_operation");
  EXPECT_EQ(state->lock_state().lock()->operation_serial,
            std::numeric_limits<std::uint64_t>::max());
  // Operations the page keys by request id take no serial.
  EXPECT_TRUE(begin_auth_operation(state, epoch, common::parse_request_id(kId)).has_value());
}

TEST(AuthState, OnlyTheInstalledTokenOfTheCurrentEpochVerifies) {
  auto state = fresh_state();
  const std::uint32_t epoch = rotate_auth_epoch(*state).value();
  const std::string token = "abcdefghijklmnopqrst-1";
  // Before any sign-in there is no token to match, so a correct epoch still gets
  // auth_request_rejected.
  EXPECT_EQ(code_of(verify_auth_token(*state, epoch, token)), "auth_request_rejected");  // none
  sign_in(state, epoch, token);
  struct Case {
    std::uint32_t epoch;
    std::string token;
    const char* outcome;
  };
  // The token must match exactly. A longer or shorter token, an empty one, or one that differs
  // only in its last character is rejected. Any other epoch is refused as stale before the token
  // is compared.
  const Case cases[] = {
      {epoch, token, "ok"},
      {epoch, token + "1", "auth_request_rejected"},
      {epoch, token.substr(0, token.size() - 1), "auth_request_rejected"},
      {epoch, "", "auth_request_rejected"},
      {epoch, "abcdefghijklmnopqrst-2", "auth_request_rejected"},
      {epoch + 1, token, "auth_stale_operation"},
      {epoch - 1, token, "auth_stale_operation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(verify_auth_token(*state, c.epoch, c.token)), c.outcome)
        << c.epoch << " " << c.token;
  }
  poison(state->lock_state());
  // A poisoned lock answers transport unavailable even for the right token and epoch.
  EXPECT_EQ(code_of(verify_auth_token(*state, epoch, token)), "auth_transport_unavailable");
}

TEST(AuthState, OfOverlappingInstallationsOnlyTheOneBegunLastInstalls) {
  auto state = fresh_state();
  const std::uint32_t epoch = rotate_auth_epoch(*state).value();
  auto identity = [](std::string subject) {
    AuthIdentity id;
    id.subject = std::move(subject);
    return id;
  };
  auto first = begin_auth_operation(state, epoch, std::nullopt).value();
  auto second = begin_auth_operation(state, epoch, std::nullopt).value();
  // Only the most recently begun install may install. Here the later one finishes first and
  // succeeds.
  EXPECT_TRUE(
      install_auth_session(*state, epoch, second, "token-b", identity("marlect:b")).has_value());
  // The first finishes last: superseded, and the second's session stays.
  EXPECT_EQ(code_of(install_auth_session(*state, epoch, first, "token-a", identity("marlect:a"))),
            "auth_stale_operation");
  EXPECT_EQ(current_bearer(*state)->token, "token-b");
  // The snapshot's install serial is the internal serial of the operation that installed. This is
  // what lets a sign-in check tell installations apart.
  EXPECT_EQ(auth_identity_snapshot(*state)->install_serial, second.key().serial);
  // Both installs were removed from the pending map, the stale one included, so the failed install
  // left nothing pending.
  EXPECT_TRUE(state->lock_state().lock()->pending.empty());

  // The first finishing first is superseded all the same.
  auto third = begin_auth_operation(state, epoch, std::nullopt).value();
  auto fourth = begin_auth_operation(state, epoch, std::nullopt).value();
  // The earlier operation is superseded even when it finishes before the later one, since
  // supersession depends on which began last, not on which finishes first.
  EXPECT_EQ(code_of(install_auth_session(*state, epoch, third, "token-c", identity("marlect:c"))),
            "auth_stale_operation");
  EXPECT_TRUE(
      install_auth_session(*state, epoch, fourth, "token-d", identity("marlect:d")).has_value());
  EXPECT_EQ(current_bearer(*state)->token, "token-d");

  // A withdrawn operation installs nothing: cancelled while pending, or its epoch gone.
  auto cancelled = begin_auth_operation(state, epoch, std::nullopt).value();
  {
    auto guard = state->lock_state().lock();
    // The first cancel returns false and a repeat returns true, so the result shows whether the
    // flag was already raised.
    EXPECT_FALSE(cancel_auth_operation(guard->pending.at(cancelled.key()).cancel, true));
    EXPECT_TRUE(cancel_auth_operation(guard->pending.at(cancelled.key()).cancel, true));
  }
  // An install whose cancel flag is raised answers auth_cancelled and leaves the existing session,
  // token-d, in place.
  EXPECT_EQ(
      code_of(install_auth_session(*state, epoch, cancelled, "token-e", identity("marlect:e"))),
      "auth_cancelled");
  EXPECT_EQ(current_bearer(*state)->token, "token-d");
  auto rotated = begin_auth_operation(state, epoch, std::nullopt).value();
  ASSERT_TRUE(rotate_auth_epoch(*state).has_value());
  // An operation begun before a rotation is stale. The rotation has already dropped the session,
  // so the bearer reports expired.
  EXPECT_EQ(code_of(install_auth_session(*state, epoch, rotated, "token-f", identity("marlect:f"))),
            "auth_stale_operation");
  EXPECT_EQ(code_of(current_bearer(*state)), "auth_session_expired");

  auto last = begin_auth_operation(state, epoch + 1, std::nullopt).value();
  poison(state->lock_state());
  // Even a valid operation under the new epoch fails as transport unavailable once the lock is
  // poisoned.
  EXPECT_EQ(
      code_of(install_auth_session(*state, epoch + 1, last, "token-g", identity("marlect:g"))),
      "auth_transport_unavailable");
}

TEST(AuthState, AReceiverCountsOnlyPublicationsAfterItSubscribed) {
  auto state = fresh_state();
  ASSERT_TRUE(rotate_auth_epoch(*state).has_value());
  auto receiver = subscribe_auth_epoch(*state);
  EXPECT_FALSE(receiver.has_changed());
  // The receiver starts with the current value marked as seen. borrow reads that value without
  // marking, while borrow_and_mark_seen reads it and clears the change.
  EXPECT_EQ(receiver.borrow(), 1u);
  ASSERT_TRUE(rotate_auth_epoch(*state).has_value());
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(receiver.borrow_and_mark_seen(), 2u);
  EXPECT_FALSE(receiver.has_changed());
}

// Operations begun and finished from eight threads while a ninth rotates and two more ask, under
// a lock of their own as the session registries do, whether an epoch is current. Run under the
// thread sanitizer, which reports any unordered access; afterwards nothing may be left pending.
TEST(AuthState, OperationsRotationsAndRegistryChecksRunTogether) {
  auto state = fresh_state();
  ASSERT_TRUE(rotate_auth_epoch(*state).has_value());
  constexpr int kRotations = 10000;
  std::atomic<bool> rotating{true};
  std::atomic<int> finished{0};
  std::vector<common::NamedThread> threads;
  for (std::uint8_t t = 0; t < 8; ++t) {
    threads.emplace_back("auth-op-" + std::to_string(t), [&, t] {
      // Each worker keeps running while rotations continue, then runs until its counter reaches
      // 100, so begins and finishes also run after the last rotation.
      for (std::uint32_t i = 0; rotating.load() || i < 100; ++i) {
        // The epoch read here may already be old by the time begin runs. That case is the point of
        // the test.
        const std::uint32_t epoch = state->epoch_changes().borrow();
        // Even threads key their operations by request id, odd ones take internal serials.
        std::optional<common::Uuid> id;
        // Even threads put the thread number in byte 0 and the counter in the next four bytes.
        // This gives each operation an id that no other thread or iteration uses, so only rotation
        // can make a begin fail.
        if (t % 2 == 0) {
          id.emplace();
          id->bytes[0] = t;
          std::memcpy(id->bytes.data() + 1, &i, sizeof i);
        }
        auto op = begin_auth_operation(state, epoch, id);
        if (!op) {
          continue;  // a rotation came in between
        }
        // Finishing can also fail if a rotation came between begin and finish. In that case the
        // rotation has already removed the entry.
        auto guard = state->lock_state().lock();
        if (finish_auth_operation(*guard, epoch, op->key())) {
          finished.fetch_add(1);
        }
      }
    });
  }
  std::mutex registry;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back("auth-registry-" + std::to_string(r), [&] {
      while (rotating.load()) {
        // The registry mutex is held around the epoch check to recreate that lock nesting. If the
        // state took its own lock in an order that conflicts with this, the run would deadlock or
        // be reported.
        std::lock_guard held(registry);
        (void)auth_epoch_is_current(*state, state->epoch_changes().borrow());
      }
    });
  }
  threads.emplace_back("auth-rotate", [&] {
    for (int i = 0; i < kRotations; ++i) {
      EXPECT_TRUE(rotate_auth_epoch(*state).has_value());
    }
    rotating.store(false);
  });
  for (auto& thread : threads) {
    thread.join();
  }
  // One rotation before the threads start plus 10000 during the run gives a final epoch of 10001.
  EXPECT_EQ(state->epoch_changes().borrow(), static_cast<std::uint32_t>(kRotations + 1));
  // Every entry was either finished by its worker or withdrawn by a rotation, and each guard was
  // destroyed at the end of its iteration.
  EXPECT_TRUE(state->lock_state().lock()->pending.empty());
  EXPECT_GT(finished.load(), 0);
}

}  // namespace
