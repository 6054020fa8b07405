// The voice and text session registries: opens, closes, purges after a sign-in change, actors.
#include <gtest/gtest.h>

#include <string>

#include "api/native_services.h"
#include "kit/runtime.h"
#include "neighbour_test_support.h"
#include "peer_process.h"
#include "realtime_test_support.h"

namespace {

using client::NativeServices;
using neighbour_test::eventually;
using neighbour_test::HeldTasks;
using neighbour_test::poison;
using neighbour_test::sign_in;
using realtime_test::code_of;
using realtime_test::request_id;
using realtime_test::terminal;
using realtime_test::text_request;
using realtime_test::voice_request;
namespace voice = client::voice_events;
namespace text = client::text_events;

// The services over an origin on a loopback port reserved and closed again: a session task that
// connects is refused there, whatever listens on the built-in origin of this machine.
client::auth::AuthConfig closed_origin() {
  client::auth::AuthConfig config;
  // Only the endpoint is set; every other field of the config keeps its default.
  config.endpoint = "https://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  return config;
}

// Each test builds its own services, so both registries start empty and the sign-in epoch starts
// fresh. The reference c is bound from services, so services must be declared first: members are
// initialised in declaration order.
struct Services {
  NativeServices services = client::build_realtime_clients(closed_origin());
  client::ServiceClients& c = *services.clients();
  HeldTasks held;

  // Answers the epoch that auth_begin_body hands out; each later begin hands out the next one, so
  // a test's epoch + 1 is an epoch that is not current until begin runs again.
  std::uint32_t begin() { return client::auth_begin_body(services).value(); }
  // The registry lock is held only while the size is read.
  std::size_t voice_count() { return c.voice_events->sessions().lock()->size(); }
  std::size_t text_count() { return c.text_events->sessions().lock()->size(); }
  // Looks a session up by its (epoch, request id) key and answers nullptr when absent. The shared
  // pointer keeps the session alive after the registry drops it, so a test can still read its
  // terminal code and closed flag.
  std::shared_ptr<voice::VoiceSession> voice_session(int n, std::uint32_t epoch) {
    auto map = c.voice_events->sessions().lock();
    auto it = map->find(voice::VoiceSessionKey{epoch, request_id(n)});
    return it == map->end() ? nullptr : it->second;
  }
  std::shared_ptr<text::TextSession> text_session(int n, std::uint32_t epoch) {
    auto map = c.text_events->sessions().lock();
    auto it = map->find(text::TextSessionKey{epoch, request_id(n)});
    return it == map->end() ? nullptr : it->second;
  }
};

TEST(VoiceRegistry, OpensAreRefusedInTheirOrderAndSixAtMostAreRegistered) {
  Services s;
  const std::uint32_t epoch = s.begin();
  auto open = [&](const voice::VoiceEventsOpenRequest& r) {
    return voice::voice_events_open_impl(s.c.voice_events, r, s.held.starter());
  };
  // Epoch 0 is refused as rejected before staleness or sign-in are looked at.
  EXPECT_EQ(code_of(open(voice_request(1, 0))), "voice_events_rejected");
  // Stale before unauthenticated: an epoch that is not current, nobody signed in.
  EXPECT_EQ(code_of(open(voice_request(1, epoch + 1))), "voice_events_stale");
  // The epoch is current here, but nobody has signed in yet.
  EXPECT_EQ(code_of(open(voice_request(1, epoch))), "voice_events_not_authenticated");
  sign_in(s.c.auth_state, epoch);
  // Six opens fill the registry; each echo carries schemaVersion, requestId and authEpoch in that
  // order.
  for (int n = 1; n <= 6; ++n) {
    auto echo = open(voice_request(n, epoch));
    ASSERT_TRUE(echo.has_value()) << n << " " << code_of(echo);
    EXPECT_EQ(client::realtime::request_echo_json(*echo).dump(),
              R"({"schemaVersion":1,"requestId":")" + request_id(n) + R"(","authEpoch":)" +
                  std::to_string(epoch) + "}");
  }
  // The held starter keeps one unrun task per accepted open, so no session ends on its own while
  // the registry is checked.
  EXPECT_EQ(s.held.tasks.size(), 6u);
  // A seventh open is refused as rejected while six sessions are registered.
  EXPECT_EQ(code_of(open(voice_request(7, epoch))), "voice_events_rejected");
  EXPECT_TRUE(voice::voice_events_close_impl(*s.c.voice_events, {request_id(6), epoch}));
  // Request 1 is still registered, so reopening its key is refused even though closing request 6
  // freed a slot.
  EXPECT_EQ(code_of(open(voice_request(1, epoch))), "voice_events_rejected");  // duplicate
  // Request 7 takes the freed slot, bringing the count back to six.
  EXPECT_TRUE(open(voice_request(7, epoch)).has_value());
  EXPECT_EQ(s.voice_count(), 6u);
  // Once the registry lock is poisoned, opens answer unavailable instead of touching the map.
  poison(s.c.voice_events->sessions());
  EXPECT_EQ(code_of(open(voice_request(8, epoch))), "voice_events_unavailable");
}

TEST(VoiceRegistry, CloseChecksItsKeyAndClosesWithCancelled) {
  Services s;
  const std::uint32_t epoch = s.begin();
  sign_in(s.c.auth_state, epoch);
  ASSERT_TRUE(
      voice::voice_events_open_impl(s.c.voice_events, voice_request(1, epoch), s.held.starter()));
  auto session = s.voice_session(1, epoch);
  ASSERT_NE(session, nullptr);
  auto close = [&](std::string id, std::uint32_t e) {
    return code_of(voice::voice_events_close_impl(*s.c.voice_events, {std::move(id), e}));
  };
  // Closes check their key in the same order as opens: epoch 0 first, then the id, then staleness.
  EXPECT_EQ(close(request_id(1), 0), "voice_events_rejected");
  // This id is refused as rejected even though its epoch is current.
  EXPECT_EQ(close("3F2B8C1E-9D4A-4F6B-8E2C-000000000001", epoch), "voice_events_rejected");
  EXPECT_EQ(close(request_id(1), epoch + 1), "voice_events_stale");
  // Closing a key that was never opened still answers ok.
  EXPECT_EQ(close(request_id(9), epoch), "ok");  // never opened
  // The close removes the session, marks it closed and ends it with the cancelled code.
  EXPECT_EQ(close(request_id(1), epoch), "ok");
  EXPECT_EQ(s.voice_count(), 0u);
  EXPECT_TRUE(session->closed.borrow());
  EXPECT_EQ(terminal(*session), "voice_events_cancelled");
}

TEST(TextRegistry, OpensAreRefusedInTheirOrderAndSixAtMostAreRegistered) {
  Services s;
  const std::uint32_t epoch = s.begin();
  auto open = [&](const text::TextEventsOpenRequest& r) {
    return client::text_events_open_command(r, s.services, s.held.starter());
  };
  // Text opens go through the command with the whole services, not straight to the registry.
  EXPECT_EQ(code_of(open(text_request(1, 0))), "text_events_rejected");
  // Unauthenticated before stale: nobody signed in, an epoch that is not current.
  EXPECT_EQ(code_of(open(text_request(1, epoch + 1))), "text_events_not_authenticated");
  sign_in(s.c.auth_state, epoch);
  // After the sign-in, an epoch that is not current is stale.
  EXPECT_EQ(code_of(open(text_request(1, epoch + 1))), "text_events_stale");
  for (int n = 1; n <= 6; ++n) {
    ASSERT_TRUE(open(text_request(n, epoch)).has_value()) << n;
  }
  EXPECT_EQ(code_of(open(text_request(7, epoch))), "text_events_rejected");
  // Closing request 2 frees a slot, while request 1 stays registered and its reopening below is a
  // duplicate.
  EXPECT_EQ(code_of(text::text_events_close_impl(*s.c.text_events, {request_id(2), epoch})), "ok");
  EXPECT_EQ(code_of(open(text_request(1, epoch))), "text_events_rejected");
  EXPECT_TRUE(open(text_request(7, epoch)).has_value());
  EXPECT_EQ(s.text_count(), 6u);
}

TEST(SignInChange, AuthBeginPurgesBothRegistriesWithTheirStaleCodes) {
  Services s;
  const std::uint32_t epoch = s.begin();
  sign_in(s.c.auth_state, epoch);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(
        client::text_events_open_command(text_request(n, epoch), s.services, s.held.starter()));
  }
  ASSERT_TRUE(
      voice::voice_events_open_impl(s.c.voice_events, voice_request(3, epoch), s.held.starter()));
  // The sessions are taken before the sign-in change, so they can still be read after the purge
  // empties the registries.
  auto t1 = s.text_session(1, epoch);
  auto t2 = s.text_session(2, epoch);
  auto v3 = s.voice_session(3, epoch);

  // Beginning a new sign-in moves the epoch on by one and purges both registries, ending each
  // session with its own registry's stale code.
  EXPECT_EQ(client::auth_begin_body(s.services).value(), epoch + 1);
  EXPECT_EQ(s.text_count(), 0u);
  EXPECT_EQ(s.voice_count(), 0u);
  EXPECT_EQ(terminal(*t1), "text_events_stale");
  EXPECT_EQ(terminal(*t2), "text_events_stale");
  EXPECT_EQ(terminal(*v3), "voice_events_stale");
  EXPECT_TRUE(t1->closed.borrow() && v3->closed.borrow());
  // Later closes naming the old epoch are stale.
  EXPECT_EQ(code_of(text::text_events_close_impl(*s.c.text_events, {request_id(1), epoch})),
            "text_events_stale");
}

TEST(SignInChange, AFailedRotationStillPurgesBothRegistries) {
  for (bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned ? "poisoned sign-in lock" : "epoch counter exhausted");
    Services s;
    // The counter starts one below the last epoch, so the begin below takes the last epoch and the
    // begin after it has none left to hand out.
    s.c.auth_state->lock_state().lock()->auth_epoch = client::auth::kLastAuthEpoch - 1;
    const std::uint32_t epoch = s.begin();
    sign_in(s.c.auth_state, epoch);
    ASSERT_TRUE(
        client::text_events_open_command(text_request(1, epoch), s.services, s.held.starter()));
    ASSERT_TRUE(
        voice::voice_events_open_impl(s.c.voice_events, voice_request(2, epoch), s.held.starter()));
    if (poisoned) {
      // In the second round the sign-in lock is poisoned instead, so the rotation fails for
      // another reason.
      poison(s.c.auth_state->lock_state());
    }
    EXPECT_EQ(code_of(client::auth_begin_body(s.services)),
              poisoned ? "auth_transport_unavailable" : "auth_stale_operation");
    // Whichever way the rotation fails, both registries are emptied.
    EXPECT_EQ(s.text_count(), 0u);
    EXPECT_EQ(s.voice_count(), 0u);
  }
}

TEST(SignInChange, APoisonedRegistryIsSkippedByThePurge) {
  Services s;
  const std::uint32_t epoch = s.begin();
  sign_in(s.c.auth_state, epoch);
  ASSERT_TRUE(
      voice::voice_events_open_impl(s.c.voice_events, voice_request(1, epoch), s.held.starter()));
  poison(s.c.voice_events->sessions());
  // The begin still succeeds: the poisoned voice registry is passed over rather than failing the
  // sign-in change.
  EXPECT_TRUE(client::auth_begin_body(s.services).has_value());
  // The session stays in the map, readable only past the poison.
  EXPECT_EQ(s.c.voice_events->sessions().lock().value_even_if_poisoned().size(), 1u);
  // Even a close naming the new epoch answers unavailable while the lock is poisoned.
  EXPECT_EQ(code_of(voice::voice_events_close_impl(*s.c.voice_events, {request_id(1), epoch + 1})),
            "voice_events_unavailable");
}

TEST(SessionTasks, WithoutATransportSessionsEndFailedAndLingerUntilClosed) {
  Services s;
  const std::uint32_t epoch = s.begin();
  sign_in(s.c.auth_state, epoch);
  kit::Runtime runtime;
  // Unlike the held starter, this one runs each task on a real runtime, so the session tasks try
  // to connect to the closed origin.
  client::api::StartTask start{[&runtime] { return runtime.executor(); },
                                [&runtime](kit::Task<void> task) { runtime.spawn(std::move(task)); }};
  ASSERT_TRUE(voice::voice_events_open_impl(s.c.voice_events, voice_request(1, epoch), start));
  ASSERT_TRUE(client::text_events_open_command(text_request(2, epoch), s.services, start));
  auto v = s.voice_session(1, epoch);
  auto t = s.text_session(2, epoch);
  ASSERT_TRUE(v && t);
  // Polls until both tasks have ended on their own.
  EXPECT_TRUE(eventually([&] { return terminal(*v).has_value() && terminal(*t).has_value(); }));
  // The two registries report the failed connection with different codes: socket_failed for voice,
  // unavailable for text.
  EXPECT_EQ(terminal(*v), "voice_events_socket_failed");
  EXPECT_EQ(terminal(*t), "text_events_unavailable");
  // Ended, not closed: still registered for the page to read the code.
  EXPECT_FALSE(v->closed.borrow());
  EXPECT_EQ(s.voice_count(), 1u);
  EXPECT_EQ(s.text_count(), 1u);

  EXPECT_TRUE(voice::voice_events_close_impl(*s.c.voice_events, {request_id(1), epoch}));
  EXPECT_EQ(s.voice_count(), 0u);
  // A sign-in change ends the text stream's linger; its task closes it with its last code.
  ASSERT_TRUE(client::auth_begin_body(s.services).has_value());
  EXPECT_EQ(s.text_count(), 0u);
  // The task, not the purge, sets the text session's terminal code to closed, so the code has to
  // be polled for.
  EXPECT_TRUE(eventually([&] { return terminal(*t) == "text_events_closed"; }));
  // The runtime is stopped before the test's locals go away, so no task is still running when they
  // do.
  runtime.shutdown();
}

}  // namespace
