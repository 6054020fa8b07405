// The device link manager in its unsupported state: the order of each operation's checks, the
// sign-in guard and the JSON forms of its snapshots.
#include <gtest/gtest.h>

#include <string>

#include "api/native_services.h"
#include "common/json_writer.h"
#include "context/app_identity.h"
#include "neighbour_test_support.h"
#include "tessary_api/tessary_usb_manager.h"

namespace {

using namespace client::tessary;
using neighbour_test::sign_in;

// Reduces a result to "ok" for a value and to the error's text otherwise, for any result type that
// converts to bool and has error().
std::string code_of(const auto& expected) {
  return expected ? std::string("ok") : std::string(expected.error().text());
}

TEST(DeviceManager, EachOperationAnswersThePlatformCodeAfterItsEarlierChecks) {
  // A default manager is in the unsupported-platform state.
  client::TessaryUsbManager manager;
  client::NativeServices ready = client::build_realtime_clients();
  // These services carry only a failure code, so any operation that consults them answers
  // auth_transport_unavailable.
  client::NativeServices failed =
      client::NativeServices::failed(common::Code("auth_transport_unavailable"));
  const std::string shipped(client::context::kApplicationIdentifier);
  const std::string preview(client::context::kPreviewIdentifier);
  ProducerReport report;

  // The status operation has no earlier checks and answers the platform code directly.
  EXPECT_EQ(code_of(tessary_usb_status_impl(manager)), "tessary_platform_unsupported");
  // In the main window each operation reaches the platform code; in the developer window the
  // pairing-inactive check comes first.
  for (const char* window : {"main", "developer"}) {
    const bool main = std::string(window) == "main";
    const std::string code = main ? "tessary_platform_unsupported" : "tessary_pairing_inactive";
    EXPECT_EQ(code_of(tessary_local_status_impl(window, manager)), code);
    EXPECT_EQ(code_of(tessary_local_input_impl("c", window, manager)), code);
    // Even with the failed services, opening the pairing view answers the window's code, so the
    // services are not consulted before those checks.
    EXPECT_EQ(code_of(tessary_pairing_view_open_impl("c", window, manager, failed)), code);
    EXPECT_EQ(code_of(tessary_pairing_view_status_impl("v", window, manager)), code);
  }
  struct Case {
    const char* window;
    const std::string* identifier;
    const client::NativeServices* services;
    std::string code;
  };
  // Each case clears one more check than the one before. The developer window is refused first,
  // even with ready services. The shipped identifier is refused for media permission before the
  // services are looked at. The failed services give their own code. The ready services with
  // nobody signed in give login required.
  const Case reports[] = {
      {"developer", &preview, &ready, "tessary_pairing_inactive"},
      {"main", &shipped, &failed, "tessary_media_permission_denied"},
      {"main", &preview, &failed, "auth_transport_unavailable"},
      {"main", &preview, &ready, "tessary_login_required"},
  };
  for (const Case& c : reports) {
    EXPECT_EQ(code_of(tessary_usb_producer_report_impl("c", 0, report, c.window, *c.identifier,
                                                       manager, *c.services)),
              c.code);
  }
  auto& auth = ready.clients()->auth_state;
  // Once someone is signed in on a current epoch, every earlier check passes and the report
  // reaches the platform code.
  sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
  EXPECT_EQ(
      code_of(tessary_usb_producer_report_impl("c", 0, report, "main", preview, manager, ready)),
      "tessary_platform_unsupported");
}

TEST(DeviceManager, TheSignInGuardBindsToTheSignInOfNow) {
  auto auth = client::auth::new_auth_state().value();
  EXPECT_EQ(code_of(tessary_login_required_error(auth)), "tessary_login_required");
  const std::uint32_t epoch = client::auth::rotate_auth_epoch(*auth).value();
  // A rotated epoch alone is not a sign-in.
  EXPECT_EQ(code_of(tessary_pairing_sign_in(auth)), "tessary_login_required");
  sign_in(auth, epoch, "tok", "marlect:ann");
  auto guard = tessary_pairing_sign_in(auth);
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(guard->subject, "marlect:ann");
  EXPECT_EQ(guard->auth_epoch, epoch);
  // The guard stays bound only while the epoch it captured is current; any rotation unbinds it.
  EXPECT_TRUE(guard->binding());
  ASSERT_TRUE(client::auth::rotate_auth_epoch(*auth).has_value());
  EXPECT_FALSE(guard->binding());
}

TEST(DeviceManager, MediaClearDropsTheSessionAndLeavesAPoisonedLockAlone) {
  client::TessaryUsbManager manager;
  *manager.media_state.lock() = TessaryMediaSession{"c", {}, "r", {}};
  // Clearing empties the media state.
  tessary_media_state_clear(manager.media_state);
  EXPECT_FALSE(manager.media_state.lock()->has_value());
  neighbour_test::poison(manager.media_state);
  // Clearing a poisoned lock does not throw and leaves the lock as it is.
  tessary_media_state_clear(manager.media_state);
}

TEST(DeviceSnapshots, KeysInTheirFixedOrder) {
  TessaryUsbStatus status;
  status.phase = TessaryUsbPhase::pairing_required;
  // The fields are id, label, available and known, written in that order.
  status.devices = {{"3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f", "Tessary USB 1", true, false}};
  status.problem = common::Code("tessary_owner_busy");
  // Unset optionals are written as null and counters as zero, each key in its fixed place.
  EXPECT_EQ(
      common::write_json(usb_status_json(status)).value(),
      R"({"schemaVersion":1,"phase":"pairing_required","devices":[{"id":)"
      R"("3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f","label":"Tessary USB 1","available":true,)"
      R"("known":false}],"connectionId":null,"deviceId":null,"bootId":null,)"
      R"("backendAdvertised":false,"pairedAdvertised":false,"authorizedAdvertised":false,)"
      R"("mediaEnabled":false,"statusFrames":0,"logFrames":0,"problem":"tessary_owner_busy"})");

  // The code's characters are written as their character codes, so '0' becomes 48 and '9' becomes
  // 57.
  TessaryPairingViewSnapshot view{1, "v", "compare", false, {{'0', '1', '2', '3', '4', '9'}}, true};
  EXPECT_EQ(common::write_json(pairing_view_json(view)).value(),
            R"({"schemaVersion":1,"viewId":"v","phase":"compare","canPair":false,)"
            R"("code":[48,49,50,51,52,57],"confirmEnabled":true})");

  TessaryLocalStatus local;
  // The largest 64-bit value is written as a decimal string, not as a JSON number.
  local.playback_samples = 18446744073709551615ull;
  EXPECT_EQ(common::write_json(local_status_json(local)).value(),
            R"({"phase":"idle","connectionId":null,"ticket":0,"width":0,"height":0,"fps":0,)"
            R"("maxEncodedBytes":0,"sentFrames":0,"deviceFrames":0,)"
            R"("playbackSamples":"18446744073709551615","microphonePackets":0,)"
            R"("audioReady":false,"audioGeneration":0,"talking":false,)"
            R"("microphoneAuthorized":false,"problem":null})");

  // The sample offset is likewise written as a string, while the pcm bytes are written as numbers.
  EXPECT_EQ(common::write_json(local_input_json(TessaryMicrophonePcm{3, 480, {1, 255}})).value(),
            R"({"type":"pcm","sequence":3,"sample_offset":"480","pcm":[1,255]})");
  EXPECT_EQ(common::write_json(local_input_json(TessaryMicrophoneMuted{true})).value(),
            R"({"type":"microphone_muted","muted":true})");
}

}  // namespace
