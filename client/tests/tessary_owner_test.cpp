// The device owner's link and request queue: the link checks and the owner's moves, the request
// path against a test owner (selection ids, a full queue, timeouts, a stop, an ended or failing
// loop, shutdown), and requests, checks and disconnects from many threads at once (this program
// is also built for ThreadSanitizer).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/auth/auth_state.h"
#include "common/sanitizer_slowdown.h"
#include "neighbour_test_support.h"
#include "support/test_device_owner.h"
#include "tessary_api/tessary_codes.h"
#include "tessary_api/tessary_link.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_usb_manager.h"

namespace {

using namespace std::chrono_literals;
using namespace client::tessary;
using neighbour_test::eventually;
using tessary_test::Kind;
using tessary_test::TestDeviceOwner;

// A canonical lowercase id under which the link tests make their links; kOtherConnection is a
// second id, so an invalidation or a new link can be told apart by the connection it names.
constexpr char kConnection[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr char kOtherConnection[] = "0e1d2c3b-4a59-4687-9a6b-5c4d3e2f1a00";

// Collapses any Expected into one string: "ok" on success, or the error code's text otherwise.
// Each table below then compares a single value, and a failure message shows the code itself.
std::string code_of(const auto& expected) {
  return expected ? std::string("ok") : std::string(expected.error().text());
}

// Calls value() on the parse, so it is meant only for texts known to parse; the tests pass it just
// the two constants above.
common::Uuid uuid(const char* text) {
  return common::parse_uuid(text).value();
}

// A sign-in state with a user signed in, and a binding to that sign-in.
struct SignedIn {
  // Each SignedIn owns a fresh auth state of its own, so no two tests share a sign-in.
  std::shared_ptr<client::auth::AuthState> auth = client::auth::new_auth_state().value();
  // Signing in at once means binding() is taken against a live sign-in from the start.
  SignedIn() { sign_out_and_in(); }
  // Rotating the epoch before signing in makes this a new sign-in even for the same user, so every
  // binding taken before it stops matching. A link made under the old binding then answers
  // tessary_auth_changed.
  void sign_out_and_in() {
    neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
  }
  // Gives the check a link is made under; called again after sign_out_and_in, it yields one for
  // the new sign-in.
  client::auth::SignInCheck binding() const { return tessary_login_required_error(auth).value(); }
};

// ---- the code table ----

TEST(TessaryCodes, TwentyNativeCodesAndTwentyFourOwnerCodesAllDistinct) {
  // One set serves both tables. 20 distinct texts after the native codes and 44 after the owner
  // codes means the 24 owner codes differ from each other and from every native one.
  std::set<std::string_view> seen;
  for (common::Code code : kTessaryNativeCodes) {
    EXPECT_TRUE(code.text().starts_with("tessary_")) << code.text();
    seen.insert(code.text());
  }
  EXPECT_EQ(seen.size(), 20u);
  for (common::Code code : kTessaryOwnerCodes) {
    EXPECT_TRUE(code.text().starts_with("tessary_")) << code.text();
    seen.insert(code.text());
  }
  EXPECT_EQ(seen.size(), 44u);
  // The auth layer's code is not reused under this table.
  EXPECT_EQ(seen.count("auth_transport_unavailable"), 0u);
}

// ---- the link ----

TEST(TessaryLink, EachCheckOfTheSnapshotInItsOrder) {
  SignedIn user;
  // A link made ready under the signed-in user, as the owner makes it.
  auto ready = [&](TessaryLink& link) {
    // Both moves name id 5, the id the link is made under. The triple given to make_ready comes
    // back as value128, value64 and value32, as checked after the table.
    ASSERT_TRUE(tessary_link_make_linked(link, 5, uuid(kConnection), user.binding()));
    ASSERT_TRUE(tessary_link_make_ready(link, 5, {{1, 2, 3}, 64, 32}));
  };
  struct Case {
    const char* name;
    std::function<void(TessaryLink&)> set_up;
    std::string code;
  };
  // The rows follow the snapshot's checks: no link, a revoked link, an id without a made link, a
  // link only linked, then the id match, the lock and last the binding. Each row starts from a
  // fresh link.
  const Case cases[] = {
      {"no link", [](TessaryLink&) {}, "tessary_link_not_ready"},
      {"revoked",
       [&](TessaryLink& l) {
         ready(l);
         // Revocation wins over a link that is otherwise ready.
         l.revoked = true;
       },
       "tessary_link_not_ready"},
      {"kind none under an id", [](TessaryLink& l) { l.link_id = 5; }, "tessary_link_not_ready"},
      {"linked",
       [&](TessaryLink& l) {
         ASSERT_TRUE(tessary_link_make_linked(l, 5, uuid(kConnection), user.binding()));
       },
       "tessary_link_not_ready"},
      {"ready", ready, "ok"},
      {"the state of another id",
       [&](TessaryLink& l) {
         ready(l);
         // The state was made for id 5, so a current id of 6 no longer matches it, and the answer
         // is a change rather than "not ready".
         l.link_id = 6;
       },
       "tessary_link_changed"},
      {"poisoned",
       [&](TessaryLink& l) {
         ready(l);
         // Taking the write guard and throwing while it is held leaves the state lock poisoned;
         // the snapshot then reports the owner as unavailable.
         try {
           auto writer = l.state.write();
           throw std::runtime_error("owner failed mid-move");
         } catch (const std::runtime_error&) {
         }
       },
       "tessary_owner_unavailable"},
      {"no binding",
       [](TessaryLink& l) {
         // Both moves accept an empty SignInCheck; only the snapshot's binding check refuses it.
         ASSERT_TRUE(tessary_link_make_linked(l, 5, uuid(kConnection), {}));
         ASSERT_TRUE(tessary_link_make_ready(l, 5, {}));
       },
       "tessary_auth_changed"},
  };
  for (const Case& c : cases) {
    TessaryLink link;
    c.set_up(link);
    EXPECT_EQ(code_of(tessary_link_snapshot(link)), c.code) << c.name;
  }

  // The success path: one ready link and the fields its snapshot carries.
  TessaryLink link;
  ready(link);
  auto snapshot = tessary_link_snapshot(link).value();
  EXPECT_EQ(snapshot.link_id, 5u);
  EXPECT_EQ(snapshot.connection_id, uuid(kConnection));
  // The braced initializer fills the first three bytes and leaves the other thirteen zero.
  EXPECT_EQ(snapshot.value128, (std::array<std::uint8_t, 16>{1, 2, 3}));
  EXPECT_EQ(snapshot.value64, 64u);
  EXPECT_EQ(snapshot.value32, 32u);
}

TEST(TessaryLink, ASignInThatEndedDropsTheLinkOnceForGood) {
  SignedIn user;
  TessaryLink link;
  ASSERT_TRUE(tessary_link_make_linked(link, 9, uuid(kConnection), user.binding()));
  ASSERT_TRUE(tessary_link_make_ready(link, 9, {}));
  ASSERT_EQ(code_of(tessary_link_snapshot(link)), "ok");
  user.sign_out_and_in();  // the same user again, but another sign-in
  // The first snapshot after the new sign-in reports the change and, as it does so, clears the
  // link id to 0.
  EXPECT_EQ(code_of(tessary_link_snapshot(link)), "tessary_auth_changed");
  EXPECT_EQ(link.link_id.load(), 0u);
  // With the id cleared, later reads see no link at all, and the pairing check refuses in the same
  // way, so the ended sign-in is reported only once.
  EXPECT_EQ(code_of(tessary_link_snapshot(link)), "tessary_link_not_ready");
  EXPECT_EQ(code_of(tessary_pairing_link_check(link)), "tessary_link_not_ready");
}

TEST(TessaryLink, ALinkMadeAfterAPartysReadIsNeverClearedByThatParty) {
  SignedIn user;
  TessaryLink link;
  // The old link's binding fails, and while it is asked (outside the lock) the owner makes a new
  // link: the party that read the old id must leave the new one alone.
  ASSERT_TRUE(tessary_link_make_linked(link, 1, uuid(kConnection), [&] {
    // This runs inside the snapshot's binding check of link 1. It makes link 2 current before the
    // check returns false.
    EXPECT_TRUE(tessary_link_make_linked(link, 2, uuid(kOtherConnection), user.binding()));
    EXPECT_TRUE(tessary_link_make_ready(link, 2, {}));
    return false;
  }));
  ASSERT_TRUE(tessary_link_make_ready(link, 1, {}));
  // The failed binding is reported, but the id that party read was 1. Link 2 therefore stays
  // current, and the next snapshot succeeds.
  EXPECT_EQ(code_of(tessary_link_snapshot(link)), "tessary_auth_changed");
  EXPECT_EQ(link.link_id.load(), 2u);
  EXPECT_EQ(code_of(tessary_link_snapshot(link)), "ok");

  // An invalidation of the old connection, after the new link was made, leaves it too; the new
  // connection's clears it.
  tessary_link_invalidate(link, kConnection);
  // Link 2 belongs to kOtherConnection, so invalidating kConnection must leave it.
  EXPECT_EQ(link.link_id.load(), 2u);
  tessary_link_invalidate(link, kOtherConnection);
  EXPECT_EQ(link.link_id.load(), 0u);
}

TEST(TessaryLink, InvalidateForgetsOnlyTheLinkOfThatConnection) {
  SignedIn user;
  struct Case {
    const char* id;
    bool poisoned;
    bool forgotten;
  };
  // Only the matching connection on an unpoisoned lock forgets the link. Another connection, a
  // text that is not a uuid and a poisoned lock all leave id 3 in place.
  const Case cases[] = {
      {kConnection, false, true},
      {kOtherConnection, false, false},
      {"not a uuid", false, false},
      {kConnection, true, false},
  };
  for (const Case& c : cases) {
    TessaryLink link;
    ASSERT_TRUE(tessary_link_make_linked(link, 3, uuid(kConnection), user.binding()));
    if (c.poisoned) {
      // The same poisoning as in the snapshot table, done before the invalidation runs.
      try {
        auto writer = link.state.write();
        throw std::runtime_error("owner failed mid-move");
      } catch (const std::runtime_error&) {
      }
    }
    tessary_link_invalidate(link, c.id);
    EXPECT_EQ(link.link_id.load(), c.forgotten ? 0u : 3u) << c.id << " " << c.poisoned;
  }
  // Invalidating a link that was never made leaves its id at 0.
  TessaryLink empty;
  tessary_link_invalidate(empty, kConnection);
  EXPECT_EQ(empty.link_id.load(), 0u);
}

TEST(TessaryLink, ThePairingCheckNeedsTheRegisteredExchangeOfTheCurrentLink) {
  SignedIn user;
  TessaryLink link;
  ASSERT_TRUE(tessary_link_make_linked(link, 4, uuid(kConnection), user.binding()));
  // A link that is linked but not ready is refused before pairing is looked at.
  EXPECT_EQ(code_of(tessary_pairing_link_check(link)), "tessary_link_not_ready");
  ASSERT_TRUE(tessary_link_make_ready(link, 4, {{}, 7, 8}));
  // Ready with the triple {}, 7, 8, but with no pairing registered yet.
  EXPECT_EQ(code_of(tessary_pairing_link_check(link)), "tessary_pairing_rpc_unregistered");

  // Registering pairing with two bytes makes the check pass; it returns those bytes together with
  // the link's snapshot.
  ASSERT_TRUE(tessary_link_set_pairing(link, 4, true, {0x5a, 0xc3}));
  auto checked = tessary_pairing_link_check(link);
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->pairing_bytes, (std::array<std::uint8_t, 2>{0x5a, 0xc3}));
  EXPECT_EQ(checked->link.link_id, 4u);
  EXPECT_EQ(checked->link.value64, 7u);

  // Unregistering brings back the refusal.
  ASSERT_TRUE(tessary_link_set_pairing(link, 4, false, {}));
  EXPECT_EQ(code_of(tessary_pairing_link_check(link)), "tessary_pairing_rpc_unregistered");

  // The owner's moves refuse a link that is no longer the current one.
  ASSERT_TRUE(tessary_link_make_linked(link, 5, uuid(kConnection), user.binding()));
  // Link 5 replaced link 4, so moves that name 4 answer tessary_link_changed.
  EXPECT_EQ(code_of(tessary_link_set_pairing(link, 4, true, {})), "tessary_link_changed");
  EXPECT_EQ(code_of(tessary_link_make_ready(link, 4, {})), "tessary_link_changed");
  // drop clears the current link; after it, even id 5 is no longer current.
  ASSERT_TRUE(tessary_link_drop(link));
  EXPECT_EQ(link.link_id.load(), 0u);
  EXPECT_EQ(code_of(tessary_link_make_ready(link, 5, {})), "tessary_link_changed");
}

TEST(TessaryLink, TheAgeIsInWholeMillisecondsOfTheLinksClock) {
  struct Case {
    std::int64_t elapsed_ns;
    std::string answer;
  };
  // Nanoseconds are floored to whole milliseconds: 999,999 ns gives 0, 1,999,999,999 ns gives
  // 1999, and INT64_MAX ns gives 9,223,372,036,854. A negative elapsed time is refused as
  // tessary_clock_exhausted.
  const Case cases[] = {
      {0, "0"},
      {999'999, "0"},
      {1'000'000, "1"},
      {1'999'999'999, "1999"},
      {INT64_MAX, "9223372036854"},
      {-1, "tessary_clock_exhausted"},
  };
  for (const Case& c : cases) {
    auto ms = tessary_elapsed_ms(std::chrono::nanoseconds(c.elapsed_ns));
    EXPECT_EQ(ms ? std::to_string(*ms) : std::string(ms.error().text()), c.answer) << c.elapsed_ns;
  }

  SignedIn user;
  // A manual clock given to the link makes its age exact. 1500 ms plus 999,999 ns is 1,500,999,999
  // ns, which floors to 1500, read both from the snapshot and from tessary_link_age_ms.
  common::ManualClock clock;
  TessaryLink link(clock);
  ASSERT_TRUE(tessary_link_make_linked(link, 1, uuid(kConnection), user.binding()));
  ASSERT_TRUE(tessary_link_make_ready(link, 1, {}));
  clock.advance(1500ms + 999'999ns);
  EXPECT_EQ(tessary_link_snapshot(link).value().age_ms, 1500u);
  EXPECT_EQ(tessary_link_age_ms(link).value(), 1500u);
}

// ---- the request queue, against the test owner ----

TessaryOwnerReply connect(TessaryOwnerHandle& owner, const std::string& candidate,
                          client::auth::SignInCheck binding = {}) {
  // The connect request carries the candidate and the sign-in binding; the empty default is used
  // where a test needs only the request queued.
  return tessary_owner_request(owner, TessaryConnectRequest{candidate, std::move(binding)});
}

TEST(TessaryOwnerRequests, OnlyCanonicalSelectionIdsAreQueued) {
  TestDeviceOwner script;
  auto owner = script.start();
  const std::string v4 = "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f";
  struct Case {
    std::string id;
    bool queued;
  };
  // Only the lowercase, hyphenated, 36-character form is queued. Full or partial upper case,
  // braces, a urn prefix, no hyphens, one character short or long, and the empty text are all
  // refused as tessary_invalid_selection. A version-1 id and a version-4 id pass alike.
  const Case cases[] = {
      {"3F2B8C1E-9D4A-4F6B-8E2C-1A7D5B9C0E3F", false},
      {"3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0E3f", false},
      {"{" + v4 + "}", false},
      {"urn:uuid:" + v4, false},
      {"3f2b8c1e9d4a4f6b8e2c1a7d5b9c0e3f", false},
      {v4.substr(0, 35), false},
      {v4 + "0", false},
      {"", false},
      {kConnection, true},  // version 1
      {v4, true},
      {"00000000-0000-0000-0000-000000000000", true},
  };
  std::size_t queued = 0;
  for (const Case& c : cases) {
    // Every id is tried on all three request kinds that carry a selection id.
    std::vector<TessaryOwnerRequest> requests;
    requests.emplace_back(TessaryConnectRequest{c.id, {}});
    requests.emplace_back(TessaryDisconnectRequest{c.id});
    requests.emplace_back(TessaryMicStopRequest{c.id});
    for (auto& request : requests) {
      // The variant index, read before the move, names the kind in failure messages.
      const std::size_t kind = request.index();
      auto reply = tessary_owner_request(*owner, std::move(request));
      if (c.queued) {
        // Counting every accepted request lets the owner's received list be checked against it: a
        // refused request never reaches the owner.
        ++queued;
        // The owner took it: an unlisted candidate, a connection that is not the current one,
        // or the status for the rest.
        EXPECT_NE(code_of(reply), "tessary_invalid_selection") << c.id << " kind " << kind;
      } else {
        EXPECT_EQ(code_of(reply), "tessary_invalid_selection") << c.id << " kind " << kind;
      }
    }
  }
  const auto received = script.received();
  ASSERT_EQ(received.size(), queued);
  // The first accepted request is the connect of kConnection, the first queued row, so sending
  // order is kept.
  EXPECT_EQ(received[0].kind, Kind::connect);
  EXPECT_EQ(received[0].selection, kConnection);
  // Scans and pairing requests carry no selection id.
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})), "ok");
  EXPECT_EQ(code_of(tessary_owner_request(
                *owner, TessaryPairingRequest{TessaryPairingClose{"not even a uuid"}})),
            "ok");
  tessary_owner_shutdown(*owner);
}

TEST(TessaryOwnerRequests, AFullQueueAnswersBusyAtOnceAndQueuesNothing) {
  TestDeviceOwner script;
  // The held owner reads nothing, so the queue of capacity 2 stays full once filled.
  script.hold(true);
  auto owner = script.start(/*capacity=*/2);
  // Two messages fill the queue while the owner reads nothing.
  std::vector<common::BlockingReceiver<TessaryOwnerReply>> answers;
  for (int i = 0; i < 2; ++i) {
    auto [reply, answer] = common::make_blocking_channel<TessaryOwnerReply>(1);
    const auto now = std::chrono::steady_clock::now();
    // The queue is filled directly with try_send. Each message has its own reply channel, a
    // request time, a deadline 3 seconds later and an abandoned flag not yet set.
    ASSERT_TRUE(owner->requests.try_send(
        TessaryOwnerMessage{std::move(reply), TessaryScanRequest{}, now, now + 3s,
                            std::make_shared<std::atomic<bool>>(false)}));
    answers.push_back(std::move(answer));
  }
  const auto start = std::chrono::steady_clock::now();
  // The third request finds no room and is answered tessary_owner_busy.
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})), "tessary_owner_busy");
  // At once: a request that waited for room would have waited out its reply wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTessaryOwnerReplyWait);

  // Releasing the owner lets the two queued messages be answered; the owner received just those
  // two, not the refused one.
  script.hold(false);
  for (auto& answer : answers) {
    auto reply = answer.recv_for(test_support::kPatience);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(code_of(*reply), "ok");
  }
  EXPECT_EQ(script.received().size(), 2u);
  tessary_owner_shutdown(*owner);
}

// The one test that waits the real 3 seconds.
TEST(TessaryOwnerRequests,
     ASilentOwnerTimesOutAfterThreeSecondsAndTheDisconnectStillForgetsTheLink) {
  SignedIn user;
  TestDeviceOwner script;
  auto owner = script.start();
  ASSERT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})), "ok");
  auto connected = connect(*owner, tessary_test::candidate_id(0), user.binding());
  ASSERT_TRUE(connected.has_value());
  // A non-zero id is the link the connect made, which the disconnect below must clear.
  const std::uint64_t link_id = owner->link->link_id.load();
  ASSERT_NE(link_id, 0u);

  // The disconnect forgets the link as soon as it is queued, long before any answer: the test
  // sees it forgotten while the request still waits. Should the machine stall this thread until
  // the answer has come, that attempt shows nothing either way, and the test tries again.
  enum class Seen { forgotten_first, too_late_to_tell, not_forgotten };
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point answered_at;
  std::future<TessaryOwnerReply> pending;
  Seen seen = Seen::too_late_to_tell;
  for (int attempt = 0; attempt < 3 && seen == Seen::too_late_to_tell; ++attempt) {
    if (attempt > 0) {
      // A previous attempt's disconnect forgot the link, so it is made again first.
      connected = connect(*owner, tessary_test::candidate_id(0), user.binding());
      ASSERT_TRUE(connected.has_value());
      ASSERT_NE(owner->link->link_id.load(), 0u);
    }
    // taken is the owner's count before this disconnect. Awaiting taken + 1 makes sure the owner
    // holds this disconnect before the polling starts.
    const std::size_t taken = script.received().size();
    // Scripting the disconnect to stay silent leaves the request to wait out its full reply wait.
    script.script(Kind::disconnect, {tessary_test::stay_silent()});
    start = std::chrono::steady_clock::now();
    // The id is copied into the task. answered_at is written by the task and read only after
    // pending.get(), which orders the two.
    pending = std::async(std::launch::async, [&, id = *connected->connection_id] {
      TessaryOwnerReply reply = tessary_owner_request(*owner, TessaryDisconnectRequest{id});
      answered_at = std::chrono::steady_clock::now();
      return reply;
    });
    ASSERT_TRUE(script.await_taken(taken + 1, test_support::kPatience));
    const bool looked = eventually([&] {
      // Readiness is read before the link id. So a request already answered while the link is
      // still set proves the link was not forgotten before the answer.
      const bool answered = pending.wait_for(0s) == std::future_status::ready;
      if (owner->link->link_id.load() == 0) {
        // A look within the reply wait comes before any answer to the request begun after
        // `start`.
        seen = std::chrono::steady_clock::now() - start < kTessaryOwnerReplyWait
                   ? Seen::forgotten_first
                   : Seen::too_late_to_tell;
        return true;
      }
      if (answered) {
        seen = Seen::not_forgotten;
        return true;
      }
      return false;
    });
    ASSERT_TRUE(looked);
    // An undecided attempt is waited out, so its request has ended before pending is reused.
    if (seen != Seen::forgotten_first) {
      (void)pending.get();
    }
  }
  ASSERT_EQ(seen, Seen::forgotten_first) << "the link was not forgotten before the answer";

  // The silent owner leaves the request to time out.
  EXPECT_EQ(code_of(pending.get()), "tessary_owner_timeout");
  // Not a moment before its three seconds: the request began after `start`.
  EXPECT_GE(answered_at - start, kTessaryOwnerReplyWait);
  // The requester sets the message's abandoned flag when it gives up.
  EXPECT_TRUE(script.received().back().abandoned->load());
  // The link stays forgotten after the timeout.
  EXPECT_EQ(code_of(tessary_link_snapshot(*owner->link)), "tessary_link_not_ready");
  tessary_owner_shutdown(*owner);
}

TEST(TessaryOwnerRequests, AReplySlotDroppedUnansweredTimesOutAtOnce) {
  TestDeviceOwner script;
  // The first scan's reply slot is dropped unanswered; the second scan is answered with
  // tessary_discovery_failed.
  script.script(Kind::scan,
                {tessary_test::drop_slot(), tessary_test::answer_code(kTessaryDiscoveryFailed)});
  auto owner = script.start();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})), "tessary_owner_timeout");
  // At once: the closed slot ends the wait, long before the reply wait would have.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTessaryOwnerReplyWait);
  // Giving up on a dropped slot marks the message abandoned, just as a timeout does.
  EXPECT_TRUE(script.received().back().abandoned->load());
  // The owner's own code passes unchanged.
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})),
            "tessary_discovery_failed");
  // An answered message is not marked.
  EXPECT_FALSE(script.received().back().abandoned->load());
  tessary_owner_shutdown(*owner);
}

TEST(TessaryOwnerRequests, AStopAnswersUnavailableBeforeAnythingIsQueued) {
  TestDeviceOwner script;
  // With the owner held and the stop flag set, nothing queued would ever be taken.
  script.hold(true);
  auto owner = script.start();
  owner->stop_requested->store(true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})),
            "tessary_owner_unavailable");
  // The id is not a uuid, yet the answer is unavailable rather than tessary_invalid_selection: the
  // stop is checked before the selection id.
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryDisconnectRequest{"not a uuid"})),
            "tessary_owner_unavailable");
  // Neither was queued to wait for an owner that takes nothing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTessaryOwnerReplyWait);
  // The owner check answers the same way for a stop.
  EXPECT_EQ(code_of(tessary_owner_check(*owner)), "tessary_owner_unavailable");
  tessary_owner_shutdown(*owner);
  // After shutdown, the owner's list shows that neither request was queued.
  EXPECT_TRUE(script.received().empty());
}

TEST(TessaryOwnerRequests, AnEndedLoopAnswersUnavailableAtOnceAndTheStatusRevokesTheLink) {
  SignedIn user;
  TestDeviceOwner script;
  auto owner = script.start();
  // A scan and a connect leave a current link, so the check passes before the loop ends.
  ASSERT_TRUE(tessary_owner_request(*owner, TessaryScanRequest{}));
  ASSERT_TRUE(connect(*owner, tessary_test::candidate_id(1), user.binding()));
  ASSERT_EQ(code_of(tessary_owner_check(*owner)), "ok");

  // The scripted scan ends the owner's loop, so that scan's request waits out its reply wait.
  script.script(Kind::scan, {tessary_test::end_loop()});
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})), "tessary_owner_timeout");
  // The ending loop sets owner_ended, and the test waits for it before sending again.
  ASSERT_TRUE(eventually([&] { return owner->owner_ended->load(); }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})),
            "tessary_owner_unavailable");
  // At once: the closed queue refuses it, no reply wait runs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTessaryOwnerReplyWait);
  // tessary_owner_request tests only the stop; the link is still there until a status or check.
  EXPECT_NE(owner->link->link_id.load(), 0u);
  // The status call notices the ended owner: it answers unavailable, revokes the link and clears
  // its id.
  EXPECT_EQ(code_of(tessary_owner_status(*owner)), "tessary_owner_unavailable");
  EXPECT_TRUE(owner->link->revoked.load());
  EXPECT_EQ(owner->link->link_id.load(), 0u);
  EXPECT_EQ(code_of(tessary_owner_check(*owner)), "tessary_owner_unavailable");
  EXPECT_EQ(code_of(tessary_link_snapshot(*owner->link)), "tessary_link_not_ready");
  tessary_owner_shutdown(*owner);
}

TEST(TessaryOwnerRequests, ALoopThatThrowsEndsTheOwnerAndNotTheProcess) {
  TestDeviceOwner script;
  // The loop throws on the scan; the test process keeps running, and the owner ends as with
  // end_loop above.
  script.script(Kind::scan, {tessary_test::throw_from_loop()});
  auto owner = script.start();
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})), "tessary_owner_timeout");
  EXPECT_TRUE(eventually([&] { return owner->owner_ended->load(); }));
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})),
            "tessary_owner_unavailable");
  tessary_owner_shutdown(*owner);
}

TEST(TessaryOwnerRequests, ShutdownJoinsTheOwnerAndTheLastStatusStaysReadable) {
  SignedIn user;
  // pairing_on_connect has the owner register pairing on the link it connects, so the pairing
  // check passes before shutdown.
  TestDeviceOwner script({.pairing_on_connect = true});
  auto owner = script.start();
  ASSERT_TRUE(tessary_owner_request(*owner, TessaryScanRequest{}));
  auto connected = connect(*owner, tessary_test::candidate_id(0), user.binding());
  ASSERT_TRUE(connected.has_value());
  ASSERT_EQ(code_of(tessary_pairing_owner_check(*owner)), "ok");

  tessary_owner_shutdown(*owner);
  // Joined: the loop has ended, and the handle holds no thread any more.
  EXPECT_TRUE(owner->owner_ended->load());
  // owner_thread is a locked optional thread, which shutdown leaves empty after joining.
  EXPECT_FALSE(owner->owner_thread.lock()->has_value());
  EXPECT_TRUE(owner->link->revoked.load());
  EXPECT_EQ(owner->link->link_id.load(), 0u);
  EXPECT_EQ(code_of(tessary_owner_request(*owner, TessaryScanRequest{})),
            "tessary_owner_unavailable");
  EXPECT_EQ(code_of(tessary_owner_check(*owner)), "tessary_owner_unavailable");
  EXPECT_EQ(code_of(tessary_pairing_owner_check(*owner)), "tessary_owner_unavailable");
  // The status still answers with the last connection, though every request and check is refused.
  auto status = tessary_owner_status(*owner);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->connection_id, connected->connection_id);
  // A second shutdown finds nothing left to join.
  tessary_owner_shutdown(*owner);
}

TEST(TessaryOwnerRequests, APoisonedStatusLockIsUnavailableToEveryReader) {
  TestDeviceOwner script;
  auto owner = script.start();
  // Poisoning the status lock makes both the status and the check answer unavailable.
  neighbour_test::poison(*owner->status);
  EXPECT_EQ(code_of(tessary_owner_status(*owner)), "tessary_owner_unavailable");
  EXPECT_EQ(code_of(tessary_owner_check(*owner)), "tessary_owner_unavailable");
  tessary_owner_shutdown(*owner);
}

// ---- many threads at once ----

TEST(TessaryOwnerRequests, RequestsChecksAndDisconnectsFromEightThreads) {
  SignedIn user;
  // Four devices give the connects different candidates; pairing_on_connect lets the pairing check
  // pass between disconnects.
  TestDeviceOwner script({.devices = 4, .pairing_on_connect = true});
  auto owner = script.start();
  ASSERT_TRUE(tessary_owner_request(*owner, TessaryScanRequest{}));
  // The answers any interleaving may give. Anything else, such as a timeout or an unavailable
  // owner, counts as a failure.
  const std::set<std::string> allowed = {
      "ok",
      "tessary_owner_busy",
      "tessary_link_not_ready",
      "tessary_link_changed",
      "tessary_pairing_rpc_unregistered",
      "tessary_stale_connection",
      "tessary_device_changed",
  };
  // The rounds drop from 150 to 40 when the sanitizer slows the build.
  const int rounds = common::kSanitizerSlowdown > 1 ? 40 : 150;
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        std::string code;
        // (t + i) % 5 spreads the five operations, so in any round the eight threads run different
        // ones.
        switch ((t + i) % 5) {
          case 0:
            code = code_of(connect(*owner, tessary_test::candidate_id(i % 4), user.binding()));
            break;
          case 1: {
            auto status = tessary_owner_status(*owner);
            // Disconnects the connection the status names, or kConnection when the status names
            // none.
            const std::string id =
                status && status->connection_id ? *status->connection_id : kConnection;
            code = code_of(tessary_owner_request(*owner, TessaryDisconnectRequest{id}));
            break;
          }
          case 2:
            code = code_of(tessary_owner_check(*owner));
            break;
          case 3:
            code = code_of(tessary_pairing_owner_check(*owner));
            break;
          default:
            // An invalidation from outside the owner races the owner's own moves, followed by a
            // scan through the queue.
            tessary_link_invalidate(*owner->link, kConnection);
            code = code_of(tessary_owner_request(*owner, TessaryScanRequest{}));
            break;
        }
        if (!allowed.contains(code)) {
          // Counted atomically as well as reported, so the check after the joins sees the total
          // from every thread.
          ++unexpected;
          ADD_FAILURE() << "thread " << t << ": " << code;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(unexpected.load(), 0);
  tessary_owner_shutdown(*owner);
  // The owner has ended once shutdown returns, after all eight threads.
  EXPECT_TRUE(owner->owner_ended->load());
}

}  // namespace
