// The USB commands through the dispatcher: on this platform's manager, and on a manager whose usb
// side a test made ready with the test device owner; and the exit event's shutdown of that owner.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "client_test_support.h"
#include "common/json_writer.h"
#include "native_api/dispatch.h"
#include "neighbour_test_support.h"
#include "support/test_device_owner.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_usb_manager.h"

namespace {

using namespace client::tessary;
using client_test::call;
using client_test::describe;
using client_test::json_payload;
using tessary_test::Kind;
using tessary_test::TestDeviceOwner;

// A canonical lowercase connection id; its uppercase form appears in the disconnect cases.
constexpr char kConnection[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

std::string rejected(std::string_view code) {
  return "rejected \"" + std::string(code) + "\"";
}

// A one-key object with the value written as a JSON string, escaped by nlohmann.
std::string arg(const char* key, const std::string& value) {
  return nlohmann::json{{key, value}}.dump();
}

// A stored device media session of that connection.
void store_media_session(client::TessaryUsbManager& manager, std::string connection_id) {
  // Replaces whatever session the manager held, so each disconnect case starts with exactly one
  // stored session.
  TessaryMediaSession session;
  session.connection_id = std::move(connection_id);
  session.response_id = "r";
  *manager.media_state.lock() = std::move(session);
}

// "ok" while the link's snapshot succeeds, otherwise the snapshot's error code, such as
// tessary_auth_changed after a new sign-in.
std::string code_of_snapshot(TessaryOwnerHandle& owner) {
  auto snapshot = tessary_link_snapshot(*owner.link);
  return snapshot ? std::string("ok") : std::string(snapshot.error().text());
}

void sign_in_anew(client::App& app) {
  auto& auth = app.state<client::NativeServices>()->clients()->auth_state;
  neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
}

// The client's registrations, but with services that failed to build.
client::AppBuilder failed_services_builder() {
  // Registers failed services and the command dispatcher only; a signed-in-less connect then
  // answers auth_transport_unavailable instead of tessary_login_required.
  client::AppBuilder b;
  b.manage(std::make_shared<client::NativeServices>(
      client::NativeServices::failed(common::Code("auth_store_unavailable"))));
  b.invoke_handler(client::native_api::dispatch_command);
  return b;
}

TEST(TessaryUsbCommands, ThisPlatformAnswersUnsupportedAfterTheEarlierChecks) {
  client_test::TestApp t = client_test::make_test_app();
  client::App& app = *t.app;
  const std::string unsupported = rejected("tessary_platform_unsupported");
  // Status and scan need no sign-in: they go straight to the manager step.
  EXPECT_EQ(describe(call(app, "main", "tessary_usb_status", json_payload("{}"))), unsupported);
  EXPECT_EQ(describe(call(app, "main", "tessary_usb_scan", json_payload("{}"))), unsupported);
  // Not even a canonical id is looked at before the manager step.
  EXPECT_EQ(describe(call(app, "main", "tessary_usb_disconnect",
                          json_payload(arg("connectionId", "NOT-A-UUID")))),
            unsupported);
  const std::string candidate = arg("candidateId", kConnection);
  // Connect checks sign-in before the manager step; after sign_in_anew the same call reaches it
  // and answers unsupported.
  EXPECT_EQ(describe(call(app, "main", "tessary_usb_connect", json_payload(candidate))),
            rejected("tessary_login_required"));
  sign_in_anew(app);
  EXPECT_EQ(describe(call(app, "main", "tessary_usb_connect", json_payload(candidate))),
            unsupported);

  client_test::TestApp failed = client_test::make_test_app(failed_services_builder());
  EXPECT_EQ(describe(call(*failed.app, "main", "tessary_usb_connect", json_payload(candidate))),
            rejected("auth_transport_unavailable"));
}

TEST(TessaryUsbCommands, AMissingOrNonTextIdIsTheCommandLayersRefusal) {
  client_test::TestApp t = client_test::make_test_app();
  // Each case lacks the id or gives it as a non-string; all are refused by the command layer
  // before any handler check.
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"tessary_usb_connect", "{}"},
           {"tessary_usb_connect", R"({"candidateId":7})"},
           {"tessary_usb_connect", R"({"candidateId":null})"},
           {"tessary_usb_disconnect", "{}"},
           {"tessary_usb_disconnect", R"({"connectionId":["a"]})"},
       }) {
    EXPECT_EQ(call(*t.app, "main", command, json_payload(args)).kind,
              platform::shell::Reply::Kind::refusal)
        << command << " " << args;
  }
}

TEST(TessaryUsbCommands, ADisconnectFirstDropsTheMediaSessionOfExactlyThatConnection) {
  client_test::TestApp t = client_test::make_test_app();
  auto manager = t.app->state<client::TessaryUsbManager>();
  struct Case {
    std::string stored;
    std::string asked;
    bool dropped;
  };
  const std::string upper = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
  // The session is dropped only when the asked id equals the stored one byte for byte; case and
  // trailing spaces count.
  const Case cases[] = {
      {kConnection, kConnection, true},
      {kConnection, upper, false},
      {upper, upper, true},  // dropped first, then unsupported: no canonical check comes before
      {kConnection, std::string(kConnection) + " ", false},
  };
  for (const Case& c : cases) {
    store_media_session(*manager, c.stored);
    EXPECT_EQ(describe(call(*t.app, "main", "tessary_usb_disconnect",
                            json_payload(arg("connectionId", c.asked)))),
              rejected("tessary_platform_unsupported"));
    // The answer is unsupported in every case, so only the media state tells which sessions were
    // dropped.
    EXPECT_EQ(manager->media_state.lock()->has_value(), !c.dropped) << c.stored << " / " << c.asked;
  }
}

// ---- a manager whose usb side is ready, with the test owner behind it ----

struct ReadyApp {
  // The script starts the owner itself, without a manual clock, and the manager is registered
  // before setup as in the producer tests.
  explicit ReadyApp(tessary_test::OwnerOptions options = {}) : script(options) {
    owner = script.start();
    manager->usb_slot = TessaryBackendSlot<TessaryOwnerHandle>(owner);
    // Registered before setup, which then keeps it.
    t = client_test::make_test_app(client::client_builder(), /*setup=*/false);
    EXPECT_TRUE(t.app->states().try_manage(manager));
    EXPECT_TRUE(client::setup_app(*t.app).has_value());
  }
  ~ReadyApp() { tessary_owner_shutdown(*owner); }

  std::string run(const std::string& command, const std::string& args = "{}") {
    return describe(call(*t.app, "main", command, json_payload(args)));
  }
  // The owner's current status in the commands' JSON form, compared with a command's "value" text.
  std::string status_json() {
    return common::write_json(usb_status_json(tessary_owner_status(*owner).value())).value();
  }

  TestDeviceOwner script;
  std::shared_ptr<TessaryOwnerHandle> owner;
  std::shared_ptr<client::TessaryUsbManager> manager =
      std::make_shared<client::TessaryUsbManager>();
  client_test::TestApp t;
};

TEST(TessaryUsbReady, AScanOfNineDevicesLabelsThemInOrder) {
  ReadyApp ready({.devices = 9});
  std::string devices;
  for (int n = 1; n <= 9; ++n) {
    // The nine ids differ only in their last digit n, labels number from 1, and even devices are
    // marked known.
    devices += std::string(n > 1 ? "," : "") + R"({"id":"5c0d1e2f-3a4b-4c5d-8e6f-00000000000)" +
               std::to_string(n) + R"(","label":"Tessary USB )" + std::to_string(n) +
               R"(","available":true,"known":)" + (n % 2 == 0 ? "true" : "false") + "}";
  }
  const std::string golden =
      R"(value {"schemaVersion":1,"phase":"idle","devices":[)" + devices +
      R"(],"connectionId":null,"deviceId":null,"bootId":null,"backendAdvertised":false,)"
      R"("pairedAdvertised":false,"authorizedAdvertised":false,"mediaEnabled":false,)"
      R"("statusFrames":0,"logFrames":0,"problem":null})";
  // Scan and status give the same text, and the page's own check finds nothing to refuse in it.
  EXPECT_EQ(ready.run("tessary_usb_scan"), golden);
  EXPECT_EQ(ready.run("tessary_usb_status"), golden);
  EXPECT_EQ(tessary_test::page_refusal(tessary_owner_status(*ready.owner).value()), "");
}

TEST(TessaryUsbReady, ConnectAndDisconnectPassTheOwnersAnswerThrough) {
  ReadyApp ready;
  ASSERT_EQ(ready.run("tessary_usb_scan").rfind("value ", 0), 0u);
  const std::string candidate = arg("candidateId", tessary_test::candidate_id(1));

  // Signed out, the owner is never asked.
  EXPECT_EQ(ready.run("tessary_usb_connect", candidate), rejected("tessary_login_required"));
  // Only the earlier scan reached the owner: the signed-out connect never did.
  EXPECT_EQ(ready.script.received().size(), 1u);

  sign_in_anew(*ready.t.app);
  // The scripted answer serves the next connect only; the connect after it gets the owner's
  // default answer.
  ready.script.script(Kind::connect, {tessary_test::answer_code(kTessaryDeviceInUse)});
  EXPECT_EQ(ready.run("tessary_usb_connect", candidate), rejected("tessary_device_in_use"));
  // The candidate in capitals matches no scanned id and is refused as tessary_invalid_selection.
  EXPECT_EQ(
      ready.run("tessary_usb_connect", arg("candidateId", "5C0D1E2F-3A4B-4C5D-8E6F-000000000002")),
      rejected("tessary_invalid_selection"));

  const std::string connected = ready.run("tessary_usb_connect", candidate);
  EXPECT_EQ(connected, "value " + ready.status_json());
  const TessaryUsbStatus status = tessary_owner_status(*ready.owner).value();
  EXPECT_EQ(tessary_test::page_refusal(status), "");
  ASSERT_TRUE(status.connection_id.has_value());

  // The connect's sign-in binding reached the link: a new sign-in drops it.
  EXPECT_EQ(code_of_snapshot(*ready.owner), "ok");
  sign_in_anew(*ready.t.app);
  EXPECT_EQ(code_of_snapshot(*ready.owner), "tessary_auth_changed");

  // The first disconnect gets the scripted lost answer; the second goes through and leaves the
  // status closed.
  ready.script.script(Kind::disconnect, {tessary_test::answer_code(kTessaryConnectionLost)});
  EXPECT_EQ(ready.run("tessary_usb_disconnect", arg("connectionId", *status.connection_id)),
            rejected("tessary_connection_lost"));
  const std::string closed =
      ready.run("tessary_usb_disconnect", arg("connectionId", *status.connection_id));
  EXPECT_EQ(closed, "value " + ready.status_json());
  EXPECT_NE(closed.find(R"("phase":"closed")"), std::string::npos);
}

TEST(TessaryUsbReady, AnOwnerThatEndedMakesTheStatusRevokeTheLink) {
  ReadyApp ready;
  sign_in_anew(*ready.t.app);
  ready.run("tessary_usb_scan");
  ASSERT_EQ(ready.run("tessary_usb_connect", arg("candidateId", tessary_test::candidate_id(0)))
                .rfind("value ", 0),
            0u);
  // Ending the loop on a scan makes that scan time out; once the owner has ended, scan and status
  // answer unavailable and the link is revoked with id 0.
  ready.script.script(Kind::scan, {tessary_test::end_loop()});
  EXPECT_EQ(ready.run("tessary_usb_scan"), rejected("tessary_owner_timeout"));
  ASSERT_TRUE(neighbour_test::eventually([&] { return ready.owner->owner_ended->load(); }));
  EXPECT_EQ(ready.run("tessary_usb_scan"), rejected("tessary_owner_unavailable"));
  EXPECT_EQ(ready.run("tessary_usb_status"), rejected("tessary_owner_unavailable"));
  EXPECT_TRUE(ready.owner->link->revoked.load());
  EXPECT_EQ(ready.owner->link->link_id.load(), 0u);
}

TEST(TessaryUsbReady, TheExitEventShutsTheOwnerDownAndTheStatusStaysReadable) {
  ReadyApp ready;
  const std::string before = ready.run("tessary_usb_scan");
  store_media_session(*ready.manager, kConnection);
  // One exit event clears the media session, requests the stop, waits for the owner to end and
  // revokes the link.
  client::handle_exit_event(*ready.t.app);
  EXPECT_FALSE(ready.manager->media_state.lock()->has_value());
  EXPECT_TRUE(ready.owner->stop_requested->load());
  EXPECT_TRUE(ready.owner->owner_ended->load());  // joined
  EXPECT_TRUE(ready.owner->link->revoked.load());
  EXPECT_EQ(ready.run("tessary_usb_scan"), rejected("tessary_owner_unavailable"));
  // The status answer after shutdown is the same text the scan gave before it.
  EXPECT_EQ(ready.run("tessary_usb_status"), before);
}

}  // namespace
