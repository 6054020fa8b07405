// The sign-in state: epoch rotation, pending operations, bearer, snapshots, poisoned lock.
#include <gtest/gtest.h>

#include "api/auth/auth_state.h"
#include "api/native_services.h"
#include "neighbour_test_support.h"

namespace {

using namespace client::auth;
using neighbour_test::poison;
using neighbour_test::sign_in;

std::shared_ptr<AuthState> fresh_state() {
  auto state = new_auth_state();
  EXPECT_TRUE(state.has_value());
  return *state;
}

std::string code_of(const auto& expected) {
  return expected ? std::string("ok") : std::string(expected.error().text());
}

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

TEST(AuthState, AnEndpointThatDoesNotParseLeavesTheServicesFailed) {
  auto state = new_auth_state("not a url");
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().text(), "auth_transport_unavailable");
  client::NativeServices services = client::build_realtime_clients_over(state);
  EXPECT_FALSE(services.is_ready());
  EXPECT_EQ(services.failure().text(), "auth_transport_unavailable");
  EXPECT_EQ(code_of(client::auth_begin_body(services)), "auth_transport_unavailable");
  EXPECT_TRUE(client::build_realtime_clients().is_ready());
}

TEST(AuthState, RotationWithdrawsTheSessionAndWakesEveryPendingOperation) {
  auto state = fresh_state();
  const std::uint32_t epoch = rotate_auth_epoch(*state).value();
  sign_in(state, epoch, "tok", "marlect:ann");
  EXPECT_EQ(current_bearer(*state)->token, "tok");
  auto fetch = begin_auth_operation(state, epoch,
                                    common::parse_uuid("3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f"));
  ASSERT_TRUE(fetch.has_value());
  auto install = begin_auth_operation(state, epoch, std::nullopt);
  ASSERT_TRUE(install.has_value());
  auto subscriber = subscribe_auth_epoch(*state);
  EXPECT_FALSE(subscriber.has_changed());

  EXPECT_EQ(rotate_auth_epoch(*state).value(), epoch + 1);
  EXPECT_TRUE(fetch->cancelled().is_raised());
  EXPECT_TRUE(install->cancelled().is_raised());
  EXPECT_TRUE(subscriber.has_changed());
  EXPECT_EQ(subscriber.borrow(), epoch + 1);
  EXPECT_EQ(code_of(current_bearer(*state)), "auth_session_expired");
  EXPECT_TRUE(state->lock_state().lock()->pending.empty());
  // The operation that was withdrawn cannot finish.
  auto guard = state->lock_state().lock();
  EXPECT_EQ(code_of(finish_auth_operation(*guard, epoch, install->key())), "auth_stale_operation");
}

TEST(AuthState, TheLastEpochClosesTheStateAndEveryLaterRotationPublishesAgain) {
  auto state = fresh_state();
  state->lock_state().lock()->auth_epoch = kLastAuthEpoch - 1;
  EXPECT_EQ(rotate_auth_epoch(*state).value(), kLastAuthEpoch);
  EXPECT_TRUE(auth_epoch_is_current(*state, kLastAuthEpoch));
  auto subscriber = subscribe_auth_epoch(*state);
  EXPECT_EQ(code_of(rotate_auth_epoch(*state)), "auth_stale_operation");
  EXPECT_TRUE(subscriber.has_changed());
  EXPECT_EQ(subscriber.borrow_and_mark_seen(), kLastAuthEpoch);
  EXPECT_FALSE(auth_epoch_is_current(*state, kLastAuthEpoch));
  EXPECT_EQ(code_of(current_bearer(*state)), "auth_stale_operation");
  EXPECT_EQ(code_of(begin_auth_operation(state, kLastAuthEpoch, std::nullopt)),
            "auth_stale_operation");
  EXPECT_EQ(code_of(rotate_auth_epoch(*state)), "auth_stale_operation");
  EXPECT_TRUE(subscriber.has_changed());
}

TEST(AuthState, APoisonedLockChangesAndPublishesNothing) {
  auto state = fresh_state();
  const std::uint32_t epoch = rotate_auth_epoch(*state).value();
  auto subscriber = subscribe_auth_epoch(*state);
  poison(state->lock_state());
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
  EXPECT_EQ(code_of(begin_auth_operation(state, epoch, id)), "auth_request_rejected");
  {
    auto guard = state->lock_state().lock();
    EXPECT_TRUE(finish_auth_operation(*guard, epoch, first->key()).has_value());
  }
  auto second = begin_auth_operation(state, epoch, id);
  ASSERT_TRUE(second.has_value());
  first.reset();  // the finished operation's guard must not remove the new entry
  EXPECT_EQ(state->lock_state().lock()->pending.size(), 1u);
}

TEST(AuthState, SnapshotsFollowEpochSubjectAndInstallation) {
  auto state = fresh_state();
  const std::uint32_t epoch = rotate_auth_epoch(*state).value();
  sign_in(state, epoch, "tok", "marlect:ann");
  auto snapshot = auth_identity_snapshot(*state);
  ASSERT_TRUE(snapshot.has_value());
  SignInCheck check = make_sign_in_check(state, *snapshot);
  EXPECT_TRUE(check());
  // Another installation of the same user in the same epoch is another sign-in.
  sign_in(state, epoch, "tok", "marlect:ann");
  EXPECT_FALSE(check());
  auto again = make_sign_in_check(state, auth_identity_snapshot(*state).value());
  EXPECT_TRUE(again());
  ASSERT_TRUE(rotate_auth_epoch(*state).has_value());
  EXPECT_FALSE(again());
  AuthIdentitySnapshot zero{"marlect:ann", 0, 0};
  EXPECT_FALSE(auth_snapshot_is_current(*state, zero));
}

}  // namespace
