// The pairing view and flow: on this platform's manager, on a state driven directly, and through
// the dispatcher on a manager whose both sides a test made ready (the test device owner behind the
// usb side, the pairing fakes behind the pairing side); and the main window's focus gate.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "avatar_runtime/backend_state.h"
#include "client_test_support.h"
#include "common/sha256.h"
#include "native_api/dispatch.h"
#include "neighbour_test_support.h"
#include "support/test_device_owner.h"
#include "support/test_pairing_fakes.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_pairing.h"
#include "tessary_api/tessary_pairing_commands.h"
#include "tessary_api/tessary_usb_manager.h"

namespace {

using namespace client::tessary;
using client_test::call;
using client_test::describe;
using client_test::json_payload;
using platform::shell::WindowEvent;
using platform::shell::WindowEventKind;
using tessary_test::FakeExchange;
using tessary_test::FakeIdentitySource;
using tessary_test::Kind;
using tessary_test::TestDeviceOwner;

// A second canonical id, for an identity source that names a connection other than the one opened.
constexpr char kConnection[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr char kOtherConnection[] = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
// The top of the 64-bit counters. Tests set generation, sequence and focus epoch to it to reach
// their exhausted cases.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// The text describe gives for a reply refused with the given code, in the form the expectations
// below compare.
std::string rejected(std::string_view code) {
  return "rejected \"" + std::string(code) + "\"";
}

// The request record of an open, {"request":{"connectionId":...}}; key_args builds the record of
// the other four commands, keyed by viewId.
std::string open_args(std::string_view connection_id) {
  return nlohmann::json{{"request", {{"connectionId", connection_id}}}}.dump();
}
std::string key_args(std::string_view view_id) {
  return nlohmann::json{{"request", {{"viewId", view_id}}}}.dump();
}

// The JSON of a "value ..." answer.
nlohmann::json value_of(const std::string& described) {
  // A prefix test: rfind from position 0 can match only at the start.
  if (described.rfind("value ", 0) != 0) {
    // Throwing lets the case table catch a refusal where a value was expected and report it rather
    // than end the loop.
    throw std::runtime_error("not a value: " + described);
  }
  // 6 is the length of "value ".
  return nlohmann::json::parse(described.substr(6));
}

// A snapshot becomes "phase " plus its phase, so a view's state and a refusal share one string
// form.
std::string code_of(const common::Expected<TessaryPairingViewSnapshot>& s) {
  return s ? "phase " + std::string(s->phase) : std::string(s.error().text());
}

// Runs a command's task on the app's runtime and blocks until it completes. A task that fails
// instead of returning a reply comes back as a refusal "failed". The promise is captured by
// reference, which holds because get() does not return before the callback has set it.
platform::shell::Reply run_on(client::App& app, kit::Task<platform::shell::Reply> task) {
  std::promise<platform::shell::Reply> promise;
  auto future = promise.get_future();
  app.runtime().spawn(std::move(task),
                      [&promise](kit::Expected<platform::shell::Reply, kit::TaskError> outcome) {
                        promise.set_value(outcome ? std::move(*outcome)
                                                  : platform::shell::Reply::refused("failed"));
                      });
  return future.get();
}

// Rotating the epoch first makes each call a new sign-in, so a binding or view made under the
// previous one stops matching.
void sign_in_anew(client::App& app, std::string subject = "marlect:user-1") {
  auto& auth = app.state<client::NativeServices>()->clients()->auth_state;
  neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value(), "token-1",
                          std::move(subject));
}

// Hands an event to the main window's handler under any label, so other windows' events can be
// sent too.
void window_event(client::App& app, std::string_view label, WindowEventKind kind,
                  bool focused = false) {
  WindowEvent event{kind, focused};
  client::handle_main_window_event(app, label, event);
}

// Holds the view lock for reading on a thread of its own until released.
class HeldViewLock {
 public:
  // The constructor returns only once the thread holds the read guard, so code run while the
  // object lives meets a held read lock.
  explicit HeldViewLock(TessaryPairingState& state) {
    auto taken = held_.get_future();
    thread_ = std::thread([&state, this] {
      auto guard = state.views.read();
      // Set after the guard is taken; setting it first would let the constructor return before the
      // lock is held.
      held_.set_value();
      release_.get_future().wait();
    });
    taken.wait();
  }
  ~HeldViewLock() {
    // Release comes before join, since the thread waits on release_ with the guard held.
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::thread thread_;
};

// A writer that throws with the guard held poisons the view lock, which the state tests below rely
// on.
void poison(TessaryPairingState& state) {
  try {
    auto guard = state.views.write();
    throw std::runtime_error("writer fails");
  } catch (const std::runtime_error&) {
  }
}

// ---- this platform ----

TEST(TessaryPairingPlatform, MainGetsUnsupportedOtherWindowsInactive) {
  client_test::TestApp t = client_test::make_test_app();
  sign_in_anew(*t.app);
  // On this platform, the main window's five commands are all refused as unsupported.
  const std::vector<std::pair<std::string, std::string>> commands{
      {"tessary_pairing_view_open", open_args(kConnection)},
      {"tessary_pairing_view_status", key_args(kConnection)},
      {"tessary_pairing_start", key_args(kConnection)},
      {"tessary_pairing_confirm", key_args(kConnection)},
      {"tessary_pairing_view_close", key_args(kConnection)},
  };
  for (const auto& [command, args] : commands) {
    EXPECT_EQ(describe(call(*t.app, "main", command, json_payload(args))),
              rejected("tessary_platform_unsupported"))
        << command;
  }

  auto manager = t.app->state<client::TessaryUsbManager>();
  const auto& services = *t.app->state<client::NativeServices>();
  // Called directly with these labels other than "main" (another window, one differing only in
  // case, and the empty one), each step answers inactive.
  for (const std::string window : {"developer", "Main", ""}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(code_of(tessary_pairing_view_open_impl(kConnection, window, *manager, services)),
              "tessary_pairing_inactive");
    EXPECT_EQ(code_of(tessary_pairing_view_status_impl(kConnection, window, *manager)),
              "tessary_pairing_inactive");
    const std::string inactive = rejected("tessary_pairing_inactive");
    EXPECT_EQ(describe(run_on(*t.app, tessary_pairing_start({kConnection}, window, manager))),
              inactive);
    EXPECT_EQ(describe(run_on(*t.app, tessary_pairing_confirm({kConnection}, window, manager))),
              inactive);
    EXPECT_EQ(describe(run_on(*t.app, tessary_pairing_view_close({kConnection}, window, manager))),
              inactive);
  }
}

TEST(TessaryPairingPlatform, ARequestOtherThanOneStringKeyIsTheCommandLayersRefusal) {
  client_test::TestApp t = client_test::make_test_app();
  // kConnection quoted as a JSON string.
  const std::string id = std::string("\"") + kConnection + "\"";
  for (const std::string& command :
       {std::string("tessary_pairing_view_status"), std::string("tessary_pairing_start"),
        std::string("tessary_pairing_confirm"), std::string("tessary_pairing_view_close")}) {
    // The command layer refuses each of these records: an extra field, a viewId that is not a
    // string, two elements, none, and a connectionId where a viewId belongs.
    for (const std::string& request :
         {R"({"viewId":)" + id + R"(,"extra":1})", std::string(R"({"viewId":7})"),
          "[" + id + "," + id + "]", std::string("{}"), std::string("[]"),
          R"({"connectionId":)" + id + "}"}) {
      EXPECT_EQ(call(*t.app, "main", command, json_payload(R"({"request":)" + request + "}")).kind,
                platform::shell::Reply::Kind::refusal)
          << command << " " << request;
    }
    // A one-element array is the record too.
    EXPECT_EQ(describe(call(*t.app, "main", command, json_payload(R"({"request":[)" + id + "]}"))),
              rejected("tessary_platform_unsupported"))
        << command;
  }
  // An open carrying both keys is refused in the same way.
  EXPECT_EQ(call(*t.app, "main", "tessary_pairing_view_open",
                 json_payload(R"({"request":{"connectionId":)" + id + R"(,"viewId":)" + id + "}}"))
                .kind,
            platform::shell::Reply::Kind::refusal);
}

// ---- the subject digest ----

TEST(TessaryPairingSubject, TheDigestCoversLabelSeparatorAndSubjectAndRefusesBadInput) {
  // The device identity derived for device 7 on kConnection.
  const common::Uuid device = tessary_test::connection_identity(kConnection, 7).device_identity();
  auto golden = tessary_pairing_subject_digest("marlect:user-1", device);
  ASSERT_TRUE(golden.has_value());
  // A fixed digest, so any change in what is hashed for this subject and these identities shows
  // here.
  EXPECT_EQ(common::to_hex(golden->digest),
            "ab40ecc0f164deab3d131ebbb67cf8924b37dbcf17afcc21a773c019b377bba2");
  EXPECT_EQ(golden->device_identity, device);
  EXPECT_EQ(golden->fixed_identity, kPairingAppIdentity);

  // The fixed identity: version 5 (name-based, SHA-1) of the DNS namespace and the application
  // identifier.
  EXPECT_EQ(common::format_uuid(kPairingAppIdentity), "55cfe49d-ffc3-50c7-8d64-7f9ce0a9470a");
  // The version nibble is 5 and the two variant bits are 10, as the standard uuid layout places
  // them.
  EXPECT_EQ(kPairingAppIdentity.bytes[6] >> 4, 5);
  EXPECT_EQ(kPairingAppIdentity.bytes[8] & 0xc0, 0x80);

  const common::Uuid zero{};
  struct Case {
    std::string subject;
    common::Uuid device;
    common::Uuid fixed;
    bool passes;
  };
  // Subjects of 1 to 256 bytes pass, including non-ASCII text and bytes above 0x7f. An empty
  // subject, 257 bytes, a tab, 0x7f and an embedded NUL (kept by the explicit length 3) are
  // refused, as are the two rows with a blank identity.
  const Case cases[] = {
      {"a", device, kPairingAppIdentity, true},
      {std::string(256, 'x'), device, kPairingAppIdentity, true},
      {"用户-Zoë", device, kPairingAppIdentity, true},
      {"\x80\xff", device, kPairingAppIdentity, true},
      {"", device, kPairingAppIdentity, false},
      {std::string(257, 'x'), device, kPairingAppIdentity, false},
      {"user\t1", device, kPairingAppIdentity, false},
      {"user\x7f", device, kPairingAppIdentity, false},
      {std::string("u\0s", 3), device, kPairingAppIdentity, false},
      {"user", zero, kPairingAppIdentity, false},
      {"user", device, zero, false},
  };
  for (const Case& c : cases) {
    auto digest = tessary_pairing_subject_digest(c.subject, c.device, c.fixed);
    EXPECT_EQ(digest.has_value(), c.passes) << c.subject.size() << " bytes: " << c.subject;
    if (!digest) {
      // Every refusal, whatever its reason, is the one identity code.
      EXPECT_EQ(digest.error(), kTessaryPairingIdentityInvalid);
    }
  }
}

// ---- the state, driven directly ----

// A focused pairing state whose source names kConnection, and a sign-in that holds.
struct DirectState {
  // source is declared before state, so it is built first and its source() can be handed to the
  // state here. The focus call opens the gate, so opens pass the focus check by default.
  DirectState() : state(std::make_shared<TessaryPairingState>(source.source())) {
    source.answer(kConnection);
    tessary_pairing_focus_changed(*state, true);
    // The binding reads signed_in, so a case ends the sign-in by storing false.
    sign_in.binding = [this] { return signed_in.load(); };
    sign_in.subject = "marlect:user-1";
    // A non-zero epoch; the table below shows 0 refused as tessary_auth_changed.
    sign_in.auth_epoch = 3;
  }
  common::Expected<TessaryPairingViewSnapshot> open(std::string_view connection = kConnection) {
    return open_pairing_view(*state, connection, sign_in);
  }

  FakeIdentitySource source;
  std::shared_ptr<TessaryPairingState> state;
  std::atomic<bool> signed_in{true};
  PairingSignIn sign_in;
};

TEST(TessaryPairingState, OpenRefusesInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    std::function<void(DirectState&)> arrange;
    std::string connection = kConnection;
    std::string expected;
  };
  // Each row breaks one check, and the order shows which comes first. Focus and a closed state
  // come before the id is parsed, then the id's form, the identity source, the sign-in and its
  // epoch, and the subject and device identity. A poisoned view lock is answered as busy, and a
  // non-ASCII subject opens a view in phase unavailable.
  const Case cases[] = {
      {"unfocused", [](DirectState& d) { tessary_pairing_focus_changed(*d.state, false); },
       kConnection, "tessary_pairing_inactive"},
      {"closed before the id is looked at", [](DirectState& d) { d.state->closed = true; },
       "not-a-uuid", "tessary_pairing_inactive"},
      {"upper-case id", [](DirectState&) {}, "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
       "tessary_invalid_selection"},
      {"braced id", [](DirectState&) {}, "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
       "tessary_invalid_selection"},
      {"source busy", [](DirectState& d) { d.source.fail(kTessaryOwnerBusy); }, kConnection,
       "tessary_owner_busy"},
      {"source names another connection", [](DirectState& d) { d.source.answer(kOtherConnection); },
       kConnection, "tessary_auth_changed"},
      {"sign-in no longer current", [](DirectState& d) { d.signed_in = false; }, kConnection,
       "tessary_auth_changed"},
      {"epoch 0", [](DirectState& d) { d.sign_in.auth_epoch = 0; }, kConnection,
       "tessary_auth_changed"},
      {"subject of 257 bytes", [](DirectState& d) { d.sign_in.subject = std::string(257, 's'); },
       kConnection, "tessary_pairing_identity_invalid"},
      {"subject with a tab", [](DirectState& d) { d.sign_in.subject = "user\t1"; }, kConnection,
       "tessary_pairing_identity_invalid"},
      {"all-zero device identity",
       [](DirectState& d) { d.source.answer(tessary_test::connection_identity(kConnection, 0)); },
       kConnection, "tessary_pairing_identity_invalid"},
      {"subject with non-ASCII letters", [](DirectState& d) { d.sign_in.subject = "Zoë 用户"; },
       kConnection, "phase unavailable"},
      {"poisoned view lock", [](DirectState& d) { poison(*d.state); }, kConnection,
       "tessary_owner_busy"},
  };
  for (const Case& c : cases) {
    DirectState d;
    c.arrange(d);
    EXPECT_EQ(code_of(d.open(c.connection)), c.expected) << c.name;
  }
}

TEST(TessaryPairingState, AHeldLockOrAnExhaustedGenerationChangesNothing) {
  DirectState d;
  auto first = d.open();
  ASSERT_TRUE(first.has_value());
  {
    HeldViewLock held(*d.state);
    // Open and close need the write lock, and they answer busy at once instead of waiting behind
    // the reader.
    EXPECT_EQ(code_of(d.open()), "tessary_owner_busy");
    EXPECT_EQ(code_of(close_pairing_view(*d.state, first->view_id)), "tessary_owner_busy");
    // Reads wait for writers only; a held read lock lets them through.
    EXPECT_EQ(code_of(pairing_view_status(*d.state, first->view_id)), "phase unavailable");
  }
  // At the top generation no new view can be issued, so open refuses.
  d.state->views.write()->generation = kMax64;
  EXPECT_EQ(code_of(d.open()), "tessary_pairing_unavailable");
  // The earlier view is untouched: still current, same generation.
  EXPECT_EQ(code_of(pairing_view_status(*d.state, first->view_id)), "phase unavailable");
  EXPECT_EQ(d.state->views.read()->generation, kMax64);

  // A poisoned lock splits the answers: status unavailable, close busy, update unavailable.
  poison(*d.state);
  EXPECT_EQ(code_of(pairing_view_status(*d.state, first->view_id)), "tessary_owner_unavailable");
  EXPECT_EQ(code_of(close_pairing_view(*d.state, first->view_id)), "tessary_owner_busy");
  EXPECT_EQ(update_pairing_view(*d.state, first->view_id, "handshake", std::nullopt, false).error(),
            kTessaryOwnerUnavailable);
}

TEST(TessaryPairingState, AViewDiesForGoodOnceAnyCheckFailsButABusySourceLeavesItAlone) {
  struct Case {
    const char* name;
    std::function<void(DirectState&)> disturb;
    std::function<void(DirectState&)> restore;
    std::string answer;  // the status right after the disturbance
    bool survives;
  };
  // The first four disturbances kill the view: status answers inactive at once and still does
  // after the disturbance is undone. A busy source answers busy but leaves the view current.
  const Case cases[] = {
      {"focus lost and regained",
       [](DirectState& d) {
         tessary_pairing_focus_changed(*d.state, false);
         tessary_pairing_focus_changed(*d.state, true);
       },
       [](DirectState&) {}, "phase inactive", false},
      {"sign-in ended", [](DirectState& d) { d.signed_in = false; },
       [](DirectState& d) { d.signed_in = true; }, "phase inactive", false},
      {"another device on the connection",
       [](DirectState& d) { d.source.answer(kConnection, 9); },
       [](DirectState& d) { d.source.answer(kConnection); }, "phase inactive", false},
      {"the source fails", [](DirectState& d) { d.source.fail(kTessaryLinkNotReady); },
       [](DirectState& d) { d.source.answer(kConnection); }, "phase inactive", false},
      {"the source is busy", [](DirectState& d) { d.source.fail(kTessaryOwnerBusy); },
       [](DirectState& d) { d.source.answer(kConnection); }, "tessary_owner_busy", true},
  };
  for (const Case& c : cases) {
    DirectState d;
    const std::string id = d.open().value().view_id;
    c.disturb(d);
    EXPECT_EQ(code_of(pairing_view_status(*d.state, id)), c.answer) << c.name;
    c.restore(d);
    // After the restore, only the busy row's view is still current.
    EXPECT_EQ(code_of(pairing_view_status(*d.state, id)),
              c.survives ? "phase unavailable" : "phase inactive")
        << c.name;
    // A dead view takes no write either.
    EXPECT_EQ(update_pairing_view(*d.state, id, "handshake", std::nullopt, false).has_value(),
              c.survives)
        << c.name;
  }
  // The source's own code is what validation answers when it fails.
  DirectState d;
  // validate_pairing_view passes the failing source's own code through, while status answers a
  // dead view's phase.
  const std::string id = d.open().value().view_id;
  d.source.fail(kTessaryLinkNotReady);
  EXPECT_EQ(validate_pairing_view(*d.state, id).error(), kTessaryLinkNotReady);
}

TEST(TessaryPairingState, UpdatesKeepThePagesRuleAndOnlyTheCurrentViewIsWritten) {
  DirectState d;
  const std::string id = d.open().value().view_id;
  // code holds six digit characters; letters ends in a letter.
  const TessaryPairingCode code{'1', '2', '3', '4', '5', '6'};
  const TessaryPairingCode letters{'1', '2', '3', '4', '5', 'a'};
  struct Case {
    std::string phase;
    std::optional<TessaryPairingCode> code;
    bool confirm;
    bool written;
  };
  // Only compare with a digit code and confirm on, and handshake with neither, are written. Each
  // other row breaks the pairing of phase, code and confirm, or names a phase this call refuses
  // with these arguments.
  const Case cases[] = {
      {"compare", code, true, true},       {"handshake", std::nullopt, false, true},
      {"ready", std::nullopt, false, false}, {"compare", std::nullopt, true, false},
      {"compare", code, false, false},     {"compare", letters, true, false},
      {"saving", code, false, false},      {"waiting_device", std::nullopt, true, false},
      {"pairing", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(update_pairing_view(*d.state, id, c.phase, c.code, c.confirm).has_value(), c.written)
        << c.phase;
  }
  // The last write that passed holds.
  EXPECT_EQ(code_of(pairing_view_status(*d.state, id)), "phase handshake");

  // A second open makes the first view stale for writes, reads and closes alike.
  const std::string second = d.open().value().view_id;
  EXPECT_EQ(update_pairing_view(*d.state, id, "failed", std::nullopt, false).error(),
            kTessaryPairingStaleView);
  EXPECT_EQ(code_of(pairing_view_status(*d.state, id)), "tessary_pairing_stale_view");
  EXPECT_EQ(code_of(close_pairing_view(*d.state, id)), "tessary_pairing_stale_view");
  // Closing the current view answers closed once; after that the closed view is stale too.
  EXPECT_EQ(code_of(close_pairing_view(*d.state, second)), "phase closed");
  EXPECT_EQ(code_of(close_pairing_view(*d.state, second)), "tessary_pairing_stale_view");
}

// ---- the start step, driven directly ----

struct DirectHost : DirectState {
  // exchange is declared before host, so it exists when host is built; the base's state is built
  // before both.
  DirectHost() : host(std::make_shared<TessaryPairingHost>(state, exchange.exchange())) {}
  common::Expected<std::shared_ptr<TessaryPairingStart>> start(const std::string& view_id) {
    return tessary_pairing_start_step(*host, view_id, link);
  }
  // Answering with a device number gives each device its own identity, so starts on different
  // numbers count as different devices.
  std::string open_on(std::uint8_t device) {
    source.answer(kConnection, device);
    return open().value().view_id;
  }
  std::string start_code(const std::string& view_id) {
    auto s = start(view_id);
    return s ? "started" : std::string(s.error().text());
  }

  FakeExchange exchange;
  std::shared_ptr<TessaryPairingHost> host;
  TessaryPairingLinkSnapshot link;
};

TEST(TessaryPairingStart, TheRegistrySettlesEachStartAsTheExchangeAndTheViewAllow) {
  struct Case {
    const char* name;
    std::function<void(DirectHost&)> arrange;
    std::string first;
    bool cancelled;           // the handle of the first start was called off
    std::string second_view;  // a later start for the same device, on a new view
    std::size_t exchanges;    // calls of the exchange after both starts
  };
  // The during hook runs inside the exchange call, so each disturbance lands while the first start
  // is in progress.
  const Case cases[] = {
      {"a handle: running, joined later", [](DirectHost&) {}, "started", false, "started", 1},
      // An ended entry is replaced by the next start, which calls the exchange again.
      {"no handle: ended, then started anew", [](DirectHost& d) { d.exchange.give_handle(false); },
       "tessary_pairing_unavailable", false, "started", 2},
      {"focus lost during the exchange",
       [](DirectHost& d) {
         d.exchange.during([&d] { tessary_pairing_focus_changed(*d.state, false); });
       },
       "tessary_pairing_unavailable", true, "tessary_pairing_inactive", 1},
      {"view replaced during the exchange: ended, then started anew",
       [](DirectHost& d) { d.exchange.during([&d] { (void)d.open(); }); },
       "tessary_pairing_unavailable", true, "started", 2},
      {"torn down during the exchange",
       [](DirectHost& d) { d.exchange.during([&d] { tessary_reset_on_window_event(*d.host); }); },
       "tessary_pairing_unavailable", true, "tessary_pairing_inactive", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirectHost d;
    c.arrange(d);
    const std::string first = d.open_on(1);
    EXPECT_EQ(d.start_code(first), c.first);
    const auto handles = d.exchange.handles();
    // The cancel flag is checked only when the exchange handed back a handle.
    if (!handles.empty()) {
      EXPECT_EQ(handles.front().cancel->load(), c.cancelled);
    }
    // Clearing the hook and giving handles again lets the second start run undisturbed.
    d.exchange.during(nullptr);
    d.exchange.give_handle(true);
    auto second = d.open();
    // A lost focus or a teardown leaves the state refusing opens, so the open's own refusal is
    // compared instead.
    if (!second) {
      EXPECT_EQ(std::string(second.error().text()), c.second_view);
      continue;
    }
    EXPECT_EQ(d.start_code(second->view_id), c.second_view);
    // The exchange count tells a join (no new call) from a fresh start (one more).
    EXPECT_EQ(d.exchange.views().size(), c.exchanges);
    // The device's entry is running now: a third start joins it.
    EXPECT_EQ(d.start_code(d.open_on(1)), "started");
    EXPECT_EQ(d.exchange.views().size(), c.exchanges);
  }
}

// Replacing an ended entry adds none: a device whose start failed is started again while three
// others run, and a fifth device still finds the registry full.
TEST(TessaryPairingStart, AnEndedEntryIsReplacedInPlace) {
  DirectHost d;
  d.exchange.give_handle(false);
  // Device 1's exchange gave no handle, so its entry ends and the start refuses.
  EXPECT_EQ(d.start_code(d.open_on(1)), "tessary_pairing_unavailable");
  d.exchange.give_handle(true);
  for (std::uint8_t device = 2; device <= 4; ++device) {
    EXPECT_EQ(d.start_code(d.open_on(device)), "started") << int(device);
  }
  // Device 1's ended entry and three running ones fill the four places.
  EXPECT_EQ(d.start_code(d.open_on(5)), "tessary_pairing_unavailable");
  // Device 1 starts anew in its ended entry's place, so the count stays at four and device 5 is
  // still refused.
  EXPECT_EQ(d.start_code(d.open_on(1)), "started");
  EXPECT_EQ(d.start_code(d.open_on(5)), "tessary_pairing_unavailable");
  EXPECT_EQ(d.host->registry.lock()->entries.size(), 4u);

  // An exchange that throws fails its start (the command's task does not join) and ends the
  // entry, which the next start replaces.
  DirectHost thrown;
  thrown.exchange.during([] { throw std::runtime_error("exchange failed"); });
  // The exception leaves the start call itself rather than coming back as a code.
  EXPECT_THROW((void)thrown.start(thrown.open_on(1)), std::runtime_error);
  thrown.exchange.during(nullptr);
  EXPECT_EQ(thrown.start_code(thrown.open_on(1)), "started");
  // Two calls: the one that threw, and the fresh start that replaced its ended entry.
  EXPECT_EQ(thrown.exchange.views().size(), 2u);
}

TEST(TessaryPairingStart, AJoinedStartSharesTheOperationAndTheRecordCarriesTheView) {
  DirectHost d;
  // Marked link fields, to see the snapshot copied into the start record.
  d.link.link.link_id = 42;
  d.link.pairing_bytes = {0x02, 0x07};
  const std::string first = d.open_on(1);
  const auto before = std::chrono::steady_clock::now();
  auto a = d.start(first).value();
  EXPECT_EQ(a->view_id, first);
  EXPECT_EQ(a->state, d.state);
  EXPECT_EQ(a->link->link.link_id, 42u);
  EXPECT_EQ(a->link->pairing_bytes[1], 0x07);
  EXPECT_EQ(a->subject, tessary_pairing_subject_digest("marlect:user-1",
                                                       tessary_test::connection_identity(
                                                           kConnection, 1)
                                                           .device_identity())
                            .value());
  // The deadline lies between before + 2 s and now + 2 s, so it is set 2 seconds after a moment
  // inside the start call.
  EXPECT_GE(a->deadline, before + std::chrono::seconds(2));
  EXPECT_LE(a->deadline, std::chrono::steady_clock::now() + std::chrono::seconds(2));
  // The started view shows phase starting, and a second start on it is busy.
  EXPECT_EQ(code_of(pairing_view_status(*d.state, first)), "phase starting");
  EXPECT_EQ(d.start_code(first), "tessary_owner_busy");

  auto b = d.start(d.open_on(1)).value();
  // A second view on the same device joins: same operation, and the exchange is still called only
  // once.
  EXPECT_EQ(b->operation, a->operation);
  EXPECT_EQ(d.exchange.views().size(), 1u);
}

TEST(TessaryPairingStart, AtMostFourDevicesAndALockedOrClosedHostRefuse) {
  DirectHost d;
  for (std::uint8_t device = 1; device <= 4; ++device) {
    EXPECT_EQ(d.start_code(d.open_on(device)), "started") << int(device);
  }
  // Four running devices fill the registry. A fifth is refused, while a known one still joins.
  EXPECT_EQ(d.start_code(d.open_on(5)), "tessary_pairing_unavailable");
  EXPECT_EQ(d.start_code(d.open_on(2)), "started");  // a known device still joins

  DirectHost locked;
  const std::string id = locked.open_on(1);
  {
    // This thread holds the registry lock. The start on the other thread must refuse rather than
    // wait, or the join would never return.
    auto held = locked.host->registry.lock();
    std::thread other([&] { EXPECT_EQ(locked.start_code(id), "tessary_pairing_unavailable"); });
    other.join();
  }
  // The refused start never reached the exchange.
  EXPECT_TRUE(locked.exchange.views().empty());
  // At the top sequence no entry can be numbered; reset to 0, the same view starts.
  locked.host->registry.lock()->sequence = kMax64;
  EXPECT_EQ(locked.start_code(id), "tessary_pairing_unavailable");
  locked.host->registry.lock()->sequence = 0;
  EXPECT_EQ(locked.start_code(id), "started");
  // A closed host refuses a new device.
  locked.host->closed = true;
  EXPECT_EQ(locked.start_code(locked.open_on(2)), "tessary_pairing_unavailable");
}

TEST(TessaryPairingStart, TheTeardownCancelsEveryRunningExchangeAlsoWhenTheHostGoes) {
  std::vector<TessaryPairingExchangeHandle> handles;
  {
    DirectHost d;
    for (std::uint8_t device = 1; device <= 3; ++device) {
      ASSERT_EQ(d.start_code(d.open_on(device)), "started");
    }
    handles = d.exchange.handles();
    ASSERT_EQ(handles.size(), 3u);
    for (const auto& h : handles) {
      EXPECT_FALSE(h.cancel->load());
    }
    // Released by every owner: the host goes, and its teardown with it.
    d.host.reset();
    // The host's teardown closes the state and drops its focus.
    EXPECT_TRUE(d.state->closed.load());
    EXPECT_FALSE(d.state->focused.load());
  }
  // The handles were copied out earlier, so their cancel flags can be read after the host is gone;
  // the teardown set every one.
  for (const auto& h : handles) {
    EXPECT_TRUE(h.cancel->load());
  }
}

// ---- through the dispatcher, with both sides ready ----

// An app whose manager has its pairing side ready, with the pairing fakes behind it; the usb side
// is left to each test.
struct PairingSideApp {
  // source and exchange are declared before state and host, so both are built before the
  // initializers use them; manager and t are built last.
  PairingSideApp()
      : state(std::make_shared<TessaryPairingState>(source.source())),
        host(std::make_shared<TessaryPairingHost>(state, exchange.exchange())) {
    // The pairing side is placed in the manager before the app exists.
    manager->pairing_slot = TessaryBackendSlot<TessaryPairingHost>(host);
    // Registered before setup, which then keeps it.
    t = client_test::make_test_app(client::client_builder(), /*setup=*/false);
    // try_manage makes the app hold this manager, and setup runs only after it.
    EXPECT_TRUE(t.app->states().try_manage(manager));
    EXPECT_TRUE(client::setup_app(*t.app).has_value());
  }

  FakeIdentitySource source;
  FakeExchange exchange;
  std::shared_ptr<TessaryPairingState> state;
  std::shared_ptr<TessaryPairingHost> host;
  std::shared_ptr<client::TessaryUsbManager> manager =
      std::make_shared<client::TessaryUsbManager>();
  client_test::TestApp t;
};

// Both sides ready: the test device owner behind the usb side.
struct PairingApp : PairingSideApp {
  explicit PairingApp(tessary_test::OwnerOptions options = {.pairing_on_connect = true})
      : script(options), owner(script.start()) {
    // The usb side gets the started owner; the destructor shuts it down before the members go.
    manager->usb_slot = TessaryBackendSlot<TessaryOwnerHandle>(owner);
  }
  ~PairingApp() { tessary_owner_shutdown(*owner); }

  // Signed in, focused and connected; the identity source names the connection.
  std::string connect(std::uint8_t device = 1) {
    sign_in_anew(*t.app);
    window_event(*t.app, "main", WindowEventKind::focus_changed, true);
    run("tessary_usb_scan");
    // The connect's answer carries the new connection id, which the identity source is then told
    // to name for the given device.
    auto connected = value_of(run("tessary_usb_connect",
                                  nlohmann::json{{"candidateId", tessary_test::candidate_id(0)}}
                                      .dump()));
    connection = connected["connectionId"].get<std::string>();
    source.answer(connection, device);
    return connection;
  }
  std::string run(const std::string& command, const std::string& args = "{}") {
    return describe(call(*t.app, "main", command, json_payload(args)));
  }
  std::string open() { return run("tessary_pairing_view_open", open_args(connection)); }
  std::string open_id() { return value_of(open())["viewId"].get<std::string>(); }
  std::string on_view(const std::string& command, const std::string& view_id) {
    return run(command, key_args(view_id));
  }
  std::string phase_of(const std::string& view_id) {
    const std::string s = on_view("tessary_pairing_view_status", view_id);
    // Gives the phase when the status is a value and the refusal text otherwise, so each result
    // fits in one string.
    return s.rfind("value ", 0) == 0 ? value_of(s)["phase"].get<std::string>() : s;
  }

  TestDeviceOwner script;
  std::shared_ptr<TessaryOwnerHandle> owner;
  std::string connection;
};

// Builds the exact text describe gives for a view snapshot, field order included; code is raw JSON
// such as null or an array.
std::string snapshot_text(const std::string& view_id, const std::string& phase, bool can_pair,
                          const std::string& code, bool confirm) {
  return R"(value {"schemaVersion":1,"viewId":")" + view_id + R"(","phase":")" + phase +
         R"(","canPair":)" + (can_pair ? "true" : "false") + R"(,"code":)" + code +
         R"(,"confirmEnabled":)" + (confirm ? "true" : "false") + "}";
}

TEST(TessaryPairingReady, TheFlowFromOpenToConfirmAndClose) {
  PairingApp p;
  p.connect();
  // Opening before the sign-in and connection checks: unfocused, it is inactive.
  window_event(*p.t.app, "main", WindowEventKind::focus_changed, false);
  // With focus lost, open refuses as inactive before any other check.
  EXPECT_EQ(p.open(), rejected("tessary_pairing_inactive"));
  window_event(*p.t.app, "main", WindowEventKind::focus_changed, true);

  const std::string opened = p.open();
  const std::string id = value_of(opened)["viewId"].get<std::string>();
  EXPECT_TRUE(common::is_canonical_uuid_v4(id));
  // A view just opened on a ready link with pairing registered: phase ready, pairing allowed, no
  // code, confirm off.
  EXPECT_EQ(opened, snapshot_text(id, "ready", true, "null", false));

  // The device shows its code: six numbers, not a string.
  EXPECT_EQ(p.on_view("tessary_pairing_start", id),
            snapshot_text(id, "compare", false, "[49,50,51,52,53,54]", true));
  EXPECT_EQ(p.on_view("tessary_pairing_view_status", id),
            snapshot_text(id, "compare", false, "[49,50,51,52,53,54]", true));
  // The owner received one pairing start, for this view and on the link the connect made.
  ASSERT_EQ(p.script.pairing_starts().size(), 1u);
  EXPECT_EQ(p.script.pairing_starts()[0]->view_id, id);
  EXPECT_EQ(p.script.pairing_starts()[0]->link->link.link_id, p.script.last_link_id());

  // Confirm completes the view, close answers closed, and afterwards the id is stale.
  EXPECT_EQ(p.on_view("tessary_pairing_confirm", id),
            snapshot_text(id, "complete", false, "null", false));
  EXPECT_EQ(p.on_view("tessary_pairing_view_close", id),
            snapshot_text(id, "closed", false, "null", false));
  EXPECT_EQ(p.on_view("tessary_pairing_view_status", id), rejected("tessary_pairing_stale_view"));
}

TEST(TessaryPairingReady, TheCasesAtTheEdgesOfAView) {
  struct Case {
    const char* name;
    tessary_test::OwnerOptions options;
    // Given the app and an opened view, answers what the case is about.
    std::function<std::string(PairingApp&, const std::string&)> act;
    std::string expected;
  };
  const Case cases[] = {
      {"focus lost and regained: inactive now and forever", {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // Focus lost and regained kills the view. A further focus event changes nothing, and a
         // start on the dead view answers busy.
         window_event(*p.t.app, "main", WindowEventKind::focus_changed, false);
         window_event(*p.t.app, "main", WindowEventKind::focus_changed, true);
         const std::string now = p.phase_of(id);
         window_event(*p.t.app, "main", WindowEventKind::focus_changed, true);
         const std::string later = p.phase_of(id);
         return now + " " + later + " " + p.on_view("tessary_pairing_start", id);
       },
       "inactive inactive " + rejected("tessary_owner_busy")},
      {"a second open makes the first stale", {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // The second open makes the first id stale, while the new view is ready.
         const std::string second = p.open_id();
         const std::string first = p.on_view("tessary_pairing_view_status", id);
         return first + " " + p.phase_of(second);
       },
       rejected("tessary_pairing_stale_view") + " ready"},
      {"start on a starting view",
       {.pairing_on_connect = true, .pairing_writes_phases = false},
       [](PairingApp& p, const std::string& id) {
         // With the owner not writing phases, the view stays starting after a start, so a second
         // start on it answers busy.
         const std::string before = p.phase_of(id);
         const std::string started =
             value_of(p.on_view("tessary_pairing_start", id))["phase"].get<std::string>();
         return before + " " + started + " " + p.on_view("tessary_pairing_start", id);
       },
       "ready starting " + rejected("tessary_owner_busy")},
      {"close whose owner answers inactive", {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // An owner answering inactive to the close still leaves the view closed.
         p.script.script(Kind::pairing, {tessary_test::answer_code(kTessaryPairingInactive)});
         const std::string closed =
             value_of(p.on_view("tessary_pairing_view_close", id))["phase"].get<std::string>();
         return closed + " " + p.on_view("tessary_pairing_view_status", id);
       },
       "closed " + rejected("tessary_pairing_stale_view")},
      {"close whose owner fails otherwise still closes", {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // Another owner failure is returned by the close, yet the view is gone afterwards.
         p.script.script(Kind::pairing,
                         {tessary_test::answer_code(kTessaryPairingTransportFailed)});
         const std::string closed = p.on_view("tessary_pairing_view_close", id);
         return closed + " " + p.on_view("tessary_pairing_view_status", id);
       },
       rejected("tessary_pairing_transport_failed") + " " + rejected("tessary_pairing_stale_view")},
      {"close of a stale view wins over the owner", {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // With a newer view open, the stale answer comes before the owner is asked.
         p.script.script(Kind::pairing,
                         {tessary_test::answer_code(kTessaryPairingTransportFailed)});
         (void)p.open_id();
         return p.on_view("tessary_pairing_view_close", id);
       },
       rejected("tessary_pairing_stale_view")},
      {"a start task that fails to join", {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // The exchange throws inside the start task, and the command answers unavailable.
         p.exchange.during([] { throw std::runtime_error("exchange failed"); });
         return p.on_view("tessary_pairing_start", id);
       },
       rejected("tessary_pairing_unavailable")},
      {"confirm refused by the owner", {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // A refused confirm returns the owner's code and puts the view back to ready.
         p.script.script(Kind::pairing, {tessary_test::answer_code(kTessaryPairingTimeout)});
         const std::string confirmed = p.on_view("tessary_pairing_confirm", id);
         return confirmed + " " + p.phase_of(id);
       },
       rejected("tessary_pairing_timeout") + " ready"},
      {"no pairing exchange on the link: no upgrade, no start", {},
       [](PairingApp& p, const std::string& id) {
         // Without pairing registered on connect, the view opens unavailable and a start answers
         // rpc_unregistered.
         const std::string phase = p.phase_of(id);
         return phase + " " + p.on_view("tessary_pairing_start", id);
       },
       "unavailable " + rejected("tessary_pairing_rpc_unregistered")},
      {"the exchange unregistered later", {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // Unregistering pairing on the current link drops a ready view to unavailable at its next
         // status.
         const std::string before = p.phase_of(id);
         (void)tessary_link_set_pairing(*p.owner->link, p.script.last_link_id(), false, {});
         return before + " " + p.phase_of(id);
       },
       "ready unavailable"},
      {"a link that is not ready: no upgrade", {.ready_on_connect = false, .pairing_on_connect = false},
       [](PairingApp& p, const std::string& id) {
         // A link not made ready leaves the view unavailable, and a start answers link_not_ready.
         const std::string phase = p.phase_of(id);
         return phase + " " + p.on_view("tessary_pairing_start", id);
       },
       "unavailable " + rejected("tessary_link_not_ready")},
      {"a busy identity source passes and leaves the view current", {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // A busy source makes status and open answer busy without killing the view, which reads
         // ready again once the source answers.
         p.source.fail(kTessaryOwnerBusy);
         const std::string status = p.on_view("tessary_pairing_view_status", id);
         const std::string busy =
             status + " " + p.run("tessary_pairing_view_open", open_args(p.connection));
         p.source.answer(p.connection);
         return busy + " " + p.phase_of(id);
       },
       rejected("tessary_owner_busy") + " " + rejected("tessary_owner_busy") + " ready"},
      {"a held view lock: open and close are busy", {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // A held read lock makes open and close, which both write, answer busy.
         HeldViewLock held(*p.state);
         const std::string opened = p.open();
         return opened + " " + p.on_view("tessary_pairing_view_close", id);
       },
       rejected("tessary_owner_busy") + " " + rejected("tessary_owner_busy")},
      {"a new sign-in: the view dies, the link goes with the old sign-in",
       {.pairing_on_connect = true},
       [](PairingApp& p, const std::string& id) {
         // A new sign-in kills the view, and a new open is unavailable because the link belonged
         // to the old sign-in.
         sign_in_anew(*p.t.app);
         const std::string phase = p.phase_of(id);
         return phase + " " + value_of(p.open())["phase"].get<std::string>();
       },
       "inactive unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PairingApp p(c.options);
    p.connect();
    const std::string id = p.open_id();
    // value_of throws on a refusal where a value was expected; catching it fails this case and
    // lets the others run.
    try {
      EXPECT_EQ(c.act(p, id), c.expected);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(TessaryPairingReady, StartsJoinPerDeviceStopAtFourAndTheTeardownCancelsThem) {
  PairingApp p;
  p.connect(1);
  const std::string first = p.open_id();
  // The first start for device 1 runs its exchange and reaches compare.
  ASSERT_EQ(value_of(p.on_view("tessary_pairing_start", first))["phase"], "compare");
  // The same device again, on a new view: the running exchange is joined.
  const std::string again = p.open_id();
  ASSERT_EQ(value_of(p.on_view("tessary_pairing_start", again))["phase"], "compare");
  // The second view's start joined: still one exchange call, and two pairing starts at the owner
  // share one operation.
  EXPECT_EQ(p.exchange.views().size(), 1u);
  auto starts = p.script.pairing_starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]->operation, starts[1]->operation);

  for (std::uint8_t device = 2; device <= 4; ++device) {
    p.source.answer(p.connection, device);
    ASSERT_EQ(value_of(p.on_view("tessary_pairing_start", p.open_id()))["phase"], "compare");
  }
  // Devices 1 to 4 hold the four places, so device 5 is refused.
  p.source.answer(p.connection, 5);
  EXPECT_EQ(p.on_view("tessary_pairing_start", p.open_id()),
            rejected("tessary_pairing_unavailable"));
  const auto handles = p.exchange.handles();
  ASSERT_EQ(handles.size(), 4u);

  // Another window's destruction cancels nothing.
  window_event(*p.t.app, "developer", WindowEventKind::destroyed);
  for (const auto& h : handles) {
    EXPECT_FALSE(h.cancel->load());
  }
  // The main window's destruction tears down: every exchange is cancelled and the registry
  // emptied.
  window_event(*p.t.app, "main", WindowEventKind::destroyed);
  for (const auto& h : handles) {
    EXPECT_TRUE(h.cancel->load());
  }
  EXPECT_TRUE(p.host->registry.lock()->entries.empty());
  // The gate stays closed, so focusing the window again does not allow opens.
  window_event(*p.t.app, "main", WindowEventKind::focus_changed, true);
  EXPECT_EQ(p.open(), rejected("tessary_pairing_inactive"));
}

// ---- the focus gate ----

// The main window's events through the shell's handler, on a manager whose pairing side is ready.
struct GateApp : PairingSideApp {
  // The main window is created in the shell, so its events reach the gate.
  GateApp() { EXPECT_TRUE(t.shell->create_window(client::context::main_window_config())); }
  std::string gate() const {
    // Reports the gate as one string: focus, the epoch counted from start_epoch, and whether it is
    // closed.
    return std::string(state->focused ? "focused" : "unfocused") + " epoch " +
           std::to_string(state->focus_epoch.load() - start_epoch) +
           (state->closed ? " closed" : "");
  }

  std::uint64_t start_epoch = 0;
};

TEST(TessaryPairingFocusGate, TheMainWindowsEventsMoveTheGate) {
  using K = WindowEventKind;
  struct Event {
    std::string label;
    K kind;
    bool focused = false;
  };
  struct Case {
    const char* name;
    std::function<void(GateApp&)> arrange;
    std::vector<Event> events;
    std::string expected;
  };
  const auto focus = [](bool f) { return Event{"main", K::focus_changed, f}; };
  // The epoch counts changes of focus, not events: focus twice adds 1, and on, off, on adds 3. A
  // close request while focused drops focus and adds 1, and a close the active backend session
  // prevents changes nothing. From kMax64 the first change would overflow, so the gate closes
  // unfocused with the epoch unchanged. From kMax64 - 1 one step is taken, then the gate closes.
  const Case cases[] = {
      {"starts unfocused", [](GateApp&) {}, {}, "unfocused epoch 0"},
      {"the same focus twice advances once", [](GateApp&) {}, {focus(true), focus(true)},
       "focused epoch 1"},
      {"lost and regained advances twice", [](GateApp&) {},
       {focus(true), focus(false), focus(true)}, "focused epoch 3"},
      {"a close request while focused", [](GateApp&) {},
       {focus(true), {"main", K::close_requested}}, "unfocused epoch 2"},
      {"a close request while unfocused", [](GateApp&) {}, {{"main", K::close_requested}},
       "unfocused epoch 0"},
      {"a prevented close changes nothing",
       [](GateApp& g) {
         auto session = std::make_shared<client::avatar::BackendSession>();
         session->active = true;
         *g.t.app->state<client::BackendState>()->session.lock() = session;
       },
       {focus(true), {"main", K::close_requested}}, "focused epoch 1"},
      {"an exhausted epoch closes the gate",
       [](GateApp& g) { g.state->focus_epoch = g.start_epoch = kMax64; },
       {focus(true), focus(false), focus(true)}, "unfocused epoch 0 closed"},
      {"the last step closes the gate",
       [](GateApp& g) { g.state->focus_epoch = g.start_epoch = kMax64 - 1; },
       {focus(true), focus(false), focus(true)}, "unfocused epoch 1 closed"},
      {"other windows change nothing", [](GateApp&) {},
       {{"developer", K::focus_changed, true}, {"developer", K::close_requested},
        {"developer", K::destroyed}},
       "unfocused epoch 0"},
      {"page replacement changes nothing", [](GateApp&) {},
       {focus(true), {"main", K::page_committed}, {"main", K::web_process_ended}},
       "focused epoch 1"},
      {"destroyed tears down", [](GateApp&) {},
       {focus(true), {"main", K::destroyed}, focus(true)}, "unfocused epoch 1 closed"},
  };
  for (const Case& c : cases) {
    GateApp g;
    c.arrange(g);
    // The events are sent in order through the handler.
    for (const Event& e : c.events) {
      window_event(*g.t.app, e.label, e.kind, e.focused);
    }
    EXPECT_EQ(g.gate(), c.expected) << c.name;
  }
}

TEST(TessaryPairingFocusGate, TheExitTearsThePairingHostDownBeforeTheOwnerStops) {
  GateApp g;
  // Stays -1 until the loop records at its stop: 1 if the host was alive and already closed, 0
  // otherwise.
  auto host_closed_at_stop = std::make_shared<std::atomic<int>>(-1);
  // The owner's loop only waits for the stop. Holding the host weakly keeps the loop from
  // prolonging the host's life.
  auto owner = start_tessary_owner(
      [host = std::weak_ptr<TessaryPairingHost>(g.host), host_closed_at_stop](
          TessaryOwnerSide& side) {
        while (!side.stop_requested->load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto alive = host.lock();
        host_closed_at_stop->store(alive && alive->closed.load() ? 1 : 0);
      });
  // The stub owner takes the usb side, so the exit path stops it.
  g.manager->usb_slot = TessaryBackendSlot<TessaryOwnerHandle>(owner);
  window_event(*g.t.app, "main", WindowEventKind::focus_changed, true);
  client::handle_exit_event(*g.t.app);
  // 1 shows the host was closed before the owner saw its stop.
  EXPECT_EQ(host_closed_at_stop->load(), 1);
  EXPECT_TRUE(g.state->closed.load());
  EXPECT_FALSE(g.state->focused.load());
}

// ---- concurrency ----

// Focus changes on one thread while others read, validate, open and start: each answer is one
// that the gate allows, and nothing races (the thread-sanitizer build runs this).
TEST(TessaryPairingConcurrency, FocusEventsRaceStatusReadsAndStartValidation) {
  DirectHost d;
  const std::string first = d.open().value().view_id;
  std::atomic<bool> stop{false};
  std::thread focus([&] {
    // Alternating from true: i = 0 repeats the focus the constructor set and adds nothing, i = 1
    // to 1999 each flip it, and the closing true flips once more. With the constructor's focus
    // counting 1, the epoch ends at 1 + 1999 + 1 = 2001.
    for (int i = 0; i < 2000; ++i) {
      tessary_pairing_focus_changed(*d.state, i % 2 == 0);
    }
    tessary_pairing_focus_changed(*d.state, true);
    stop = true;
  });
  // Every answer the gate may give while focus flips: the view may read as unavailable, starting
  // or dead, or be stale or refused as inactive.
  const std::set<std::string> allowed{"phase unavailable", "phase inactive", "phase starting",
                                      "tessary_pairing_stale_view", "tessary_pairing_inactive"};
  std::thread reader([&] {
    while (!stop) {
      const std::string answer = code_of(pairing_view_status(*d.state, first));
      EXPECT_TRUE(allowed.count(answer)) << answer;
    }
  });
  std::thread starter([&] {
    // device % 8 + 1 cycles through 1 to 8, more devices than the registry takes, so starts keep
    // meeting a full registry.
    for (std::uint8_t device = 1; !stop; device = device % 8 + 1) {
      d.source.answer(kConnection, device);
      auto opened = d.open();
      if (opened) {
        (void)d.start(opened->view_id);
        (void)validate_pairing_view(*d.state, opened->view_id);
      }
    }
  });
  focus.join();
  reader.join();
  starter.join();
  // However the starts interleaved, the registry never holds more than its limit.
  EXPECT_LE(d.host->registry.lock()->entries.size(), kPairingRegistryLimit);
  EXPECT_EQ(d.state->focus_epoch.load(), 2001u);
}

}  // namespace
