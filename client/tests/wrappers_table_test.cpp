// The synchronous wrappers through the dispatcher: every wrapper with the services ready and
// with the services failed, answering its exact JSON or code.
#include <gtest/gtest.h>

#include <string>

#include "api/native_services.h"
#include "avatar_runtime/backend_state.h"
#include "avatar_runtime/background_state.h"
#include "avatar_runtime/frame_state.h"
#include "avatar_runtime/probe_state.h"
#include "client_test_support.h"
#include "native_api/dispatch.h"
#include "neighbour_test_support.h"

namespace {

using client_test::call;
using client_test::describe;
using client_test::json_payload;

// Fixed request id used by every record below; it is also reused as the meeting, runtime and turn
// ids in the text binding.
const std::string kId = "3f2b8c1e-9d4a-4f6b-8e2c-1a7d5b9c0e3f";
const std::string kAgent = "agent_0123456789abcdef0123456789abcdef";

// The client's registrations, but with services that failed to build. The stored code is not
// the one the wrappers answer: they answer "auth_transport_unavailable" whatever is stored.
client::AppBuilder failed_services_builder() {
  // Same states as the client's own registrations, except NativeServices, which is built already
  // failed, so only the services differ between the two apps.
  client::AppBuilder b;
  b.manage(std::make_shared<client::FrameState>());
  b.manage(std::make_shared<client::ProbeState>());
  b.manage(std::make_shared<client::NativeServices>(
      client::NativeServices::failed(common::Code("auth_store_unavailable"))));
  b.manage(std::make_shared<client::BackendState>());
  b.manage(std::make_shared<client::BackgroundState>());
  // Every command in these tests goes through this one handler, so the tables exercise the
  // dispatcher's routing as well as each wrapper.
  b.invoke_handler(client::native_api::dispatch_command);
  return b;
}

// Builds the bare request record, only requestId and authEpoch; for example key(7) gives
// {"requestId":"<kId>","authEpoch":7}. The id can be overridden to test ids that are not UUIDs.
std::string key(std::uint32_t epoch, const std::string& id = kId) {
  return R"({"requestId":")" + id + R"(","authEpoch":)" + std::to_string(epoch) + "}";
}

// Expected describe() text of a successful open: the record echoed back with schemaVersion 1 added
// before requestId.
std::string echo(std::uint32_t epoch) {
  return R"(value {"schemaVersion":1,"requestId":")" + kId + R"(","authEpoch":)" +
         std::to_string(epoch) + "}";
}

// Voice open arguments: the request record plus schemaVersion, meeting number and agent user id,
// nested under "request".
std::string voice_open(std::uint32_t epoch) {
  return R"({"request":{"schemaVersion":1,"requestId":")" + kId + R"(","authEpoch":)" +
         std::to_string(epoch) + R"(,"meetingNumber":"012345678901","agentUserId":")" + kAgent +
         R"("}})";
}

// Text open arguments carry a full meeting binding; the speaker id is "usr_" followed by 40 'c'
// characters, and the stream starts with a null streamId and afterSequence 0.
std::string text_open(std::uint32_t epoch) {
  return R"({"request":{"schemaVersion":1,"requestId":")" + kId + R"(","authEpoch":)" +
         std::to_string(epoch) + R"(,"joinedAt":7,"binding":{"meetingId":")" + kId +
         R"(","meetingNumber":"012345678901","agentUserId":")" + kAgent +
         R"(","agentRuntimeId":")" + kId + R"(","turnId":")" + kId + R"(","speakerUserId":"usr_)" +
         std::string(40, 'c') +
         R"(","speakerJoinedAt":5,"floorRevision":1},"streamId":null,"afterSequence":0}})";
}

// A producer report whose ticket is 4294967295, the largest 32-bit unsigned value; it reads, and
// the wrapper then answers a permission refusal rather than an argument refusal.
const std::string kProducerReport =
    R"({"connectionId":"c","ticket":4294967295,"report":[1,2,4,4,3,"idle",0,"idle",0,null,null,)"
    R"(null,false,false,"visible",0,0,0,0,null,0,"window",0,0]})";

// The single answer every service-backed wrapper gives on the failed app, whatever code the failed
// services store.
const std::string kUnavailable = R"(rejected "auth_transport_unavailable")";

TEST(Wrappers, EveryWrapperWithServicesReadyAndFailed) {
  auto ready = client_test::make_test_app();
  auto failed = client_test::make_test_app(failed_services_builder());
  // The shells hold no window until their loops run; make the main windows.
  for (auto* t : {&ready, &failed}) {
    // at(0) assumes the config lists at least one window; the assertion stops the test before any
    // command runs without a window.
    ASSERT_TRUE(t->shell->create_window(t->app->context().config.windows.at(0)).has_value());
  }
  auto services = ready.app->state<client::NativeServices>();
  auto& auth = services->clients()->auth_state;

  // Signed in under the first epoch, so that the opens succeed.
  EXPECT_EQ(describe(call(*ready.app, "main", "auth_invalidate", json_payload("{}"))), "value 1");
  neighbour_test::sign_in(auth, 1);

  // One row per call: the command, its JSON args, and the describe() text expected from the ready
  // app and from the failed app.
  struct Case {
    const char* command;
    std::string args;
    std::string ready;
    std::string failed;
  };
  // Rows run in order against one app, so state carries over: the second identical voice open is
  // rejected because the first left a session open, and each close follows its open. Epoch 0 is
  // rejected and epoch 2 is stale while signed in at 1.
  const Case cases[] = {
      {"api_cancel", R"({"request":)" + key(1) + "}", "value null", kUnavailable},
      {"api_cancel", R"({"request":)" + key(1, "not-a-uuid") + "}",
       R"(rejected "api_stale_operation")", kUnavailable},
      {"api_cancel", R"({"request":)" + key(7) + "}", R"(rejected "api_stale_operation")",
       kUnavailable},
      {"voice_events_open", voice_open(1), echo(1), kUnavailable},
      {"voice_events_open", voice_open(1), R"(rejected "voice_events_rejected")", kUnavailable},
      {"voice_events_close", R"({"request":)" + key(1) + "}", "value null", kUnavailable},
      {"voice_events_close", R"({"request":)" + key(0) + "}", R"(rejected "voice_events_rejected")",
       kUnavailable},
      {"voice_events_close", R"({"request":)" + key(2) + "}", R"(rejected "voice_events_stale")",
       kUnavailable},
      {"text_events_open", text_open(1), echo(1), kUnavailable},
      {"text_events_open", text_open(2), R"(rejected "text_events_stale")", kUnavailable},
      {"text_events_close", R"({"request":)" + key(1) + "}", "value null", kUnavailable},
      {"text_events_close", R"({"request":)" + key(1, "x") + "}",
       R"(rejected "text_events_rejected")", kUnavailable},
      {"avatar_frame_close", R"({"ownerId":"nobody"})", "value null", "value null"},
      {"avatar_renderer_probe_open", R"({"protectActivity":false})",
       R"(rejected "renderer_probe_inactive")", R"(rejected "renderer_probe_inactive")"},
      {"avatar_renderer_probe_hide", R"({"probeId":"p"})", R"(rejected "renderer_probe_inactive")",
       R"(rejected "renderer_probe_inactive")"},
      {"avatar_renderer_probe_close", R"({"probeId":"p"})", R"(rejected "renderer_probe_inactive")",
       R"(rejected "renderer_probe_inactive")"},
      {"avatar_background_take_stop", "{}", "value false", "value false"},
      {"tessary_usb_status", "{}", R"(rejected "tessary_platform_unsupported")",
       R"(rejected "tessary_platform_unsupported")"},
      {"tessary_pairing_view_open", R"({"request":{"connectionId":"c"}})",
       R"(rejected "tessary_platform_unsupported")", R"(rejected "tessary_platform_unsupported")"},
      {"tessary_pairing_view_status", R"({"request":["v"]})",
       R"(rejected "tessary_platform_unsupported")", R"(rejected "tessary_platform_unsupported")"},
      {"tessary_usb_producer_report", kProducerReport,
       R"(rejected "tessary_media_permission_denied")",
       R"(rejected "tessary_media_permission_denied")"},
      // The ones the dispatcher answers itself.
      {"avatar_renderer_probe_image", R"({"probeId":"p","frame":1,"jpeg":[]})",
       R"(rejected "renderer_probe_inactive")", R"(rejected "renderer_probe_inactive")"},
      {"avatar_renderer_probe_report", R"({"probeId":"p","report":[1,2,3,4,5,6,"hidden"]})",
       R"(rejected "renderer_probe_inactive")", R"(rejected "renderer_probe_inactive")"},
      {"avatar_background_hide", "{}", R"(rejected "avatar_background_inactive")",
       R"(rejected "avatar_background_inactive")"},
      {"avatar_background_restore", "{}", "value null", "value null"},
      {"tessary_usb_local_status", "{}", R"(rejected "tessary_platform_unsupported")",
       R"(rejected "tessary_platform_unsupported")"},
      {"tessary_usb_local_input", R"({"connectionId":"c"})",
       R"(rejected "tessary_platform_unsupported")", R"(rejected "tessary_platform_unsupported")"},
  };
  // Each row is sent to the ready app and then to the failed app. Reordering rows would change the
  // ready answers.
  for (const Case& c : cases) {
    // The trace names the failing row, since every row shares one EXPECT site.
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    EXPECT_EQ(describe(call(*ready.app, "main", c.command, json_payload(c.args))), c.ready);
    EXPECT_EQ(describe(call(*failed.app, "main", c.command, json_payload(c.args))), c.failed);
  }

  // The frame owner id is random: a canonical version-4 UUID as a JSON string.
  const std::string owner =
      describe(call(*ready.app, "main", "avatar_frame_open", json_payload("{}")));
  // `value ""` is 8 characters, so a 36-character UUID gives 44; substr(7, 36) then skips `value
  // "` and the closing quote.
  ASSERT_EQ(owner.size(), std::string("value \"\"").size() + 36) << owner;
  EXPECT_TRUE(common::is_canonical_uuid_v4(owner.substr(7, 36))) << owner;
  // A second open while the first owner holds the frame is refused rather than replacing it.
  EXPECT_EQ(describe(call(*ready.app, "main", "avatar_frame_open", json_payload("{}"))),
            R"(rejected "avatar_frame_owner_active")");
  // Closing with the real owner id succeeds, unlike the unknown "nobody" close in the table, which
  // also answers null.
  EXPECT_EQ(describe(call(*ready.app, "main", "avatar_frame_close",
                          json_payload(R"({"ownerId":")" + owner.substr(7, 36) + R"("})"))),
            "value null");
  // Frame open is the one call that reports an auth change on the failed app instead of
  // kUnavailable.
  EXPECT_EQ(describe(call(*failed.app, "main", "avatar_frame_open", json_payload("{}"))),
            R"(rejected "avatar_frame_auth_changed")");

  // Sign-in rotations answer the next epochs; with the services failed nothing rotates.
  EXPECT_EQ(describe(call(*ready.app, "main", "auth_begin", json_payload("{}"))), "value 2");
  // Each rotation adds one, continuing from epoch 1: begin gives 2, invalidate gives 3.
  EXPECT_EQ(describe(call(*ready.app, "main", "auth_invalidate", json_payload("{}"))), "value 3");
  // Neither rotation command touches the failed services' epoch; both answer the unavailable code.
  for (const char* command : {"auth_begin", "auth_invalidate"}) {
    EXPECT_EQ(describe(call(*failed.app, "main", command, json_payload("{}"))), kUnavailable);
  }
}

TEST(Wrappers, AuthInvalidateTwiceRotatesByOneEachTimeAndPurgesBothRegistries) {
  auto t = client_test::make_test_app();
  auto services = t.app->state<client::NativeServices>();
  auto& clients = *services->clients();
  // Rotation to 1 plus sign-in at 1 must both come before the opens, which are keyed to epoch 1.
  EXPECT_EQ(describe(call(*t.app, "main", "auth_invalidate", json_payload("{}"))), "value 1");
  neighbour_test::sign_in(clients.auth_state, 1);
  ASSERT_EQ(describe(call(*t.app, "main", "voice_events_open", json_payload(voice_open(1)))),
            echo(1));
  ASSERT_EQ(describe(call(*t.app, "main", "text_events_open", json_payload(text_open(1)))),
            echo(1));
  // Holding the sessions by shared_ptr keeps them alive after the registries drop them, so their
  // closed flags can still be read.
  std::shared_ptr<client::voice_events::VoiceSession> voice =
      clients.voice_events->sessions().lock()->begin()->second;
  std::shared_ptr<client::text_events::TextSession> text =
      clients.text_events->sessions().lock()->begin()->second;

  // Two invalidations in a row give 2 then 3; the first one alone already purges both registries.
  EXPECT_EQ(describe(call(*t.app, "main", "auth_invalidate", json_payload("{}"))), "value 2");
  EXPECT_EQ(describe(call(*t.app, "main", "auth_invalidate", json_payload("{}"))), "value 3");
  EXPECT_TRUE(clients.voice_events->sessions().lock()->empty());
  EXPECT_TRUE(clients.text_events->sessions().lock()->empty());
  // Purging also marks each session closed, not just removed from its registry.
  EXPECT_TRUE(voice->closed.borrow());
  EXPECT_TRUE(text->closed.borrow());
  // The old epoch-1 key now reads as stale instead of closing anything.
  EXPECT_EQ(describe(call(*t.app, "main", "voice_events_close",
                          json_payload(R"({"request":)" + key(1) + "}"))),
            R"(rejected "voice_events_stale")");
}

TEST(Wrappers, TheBackgroundStopRequestIsTakenOnce) {
  auto t = client_test::make_test_app();
  // The flag is set directly; the wrapper is the only reader here.
  t.app->state<client::BackgroundState>()->stop_requested.store(true);
  // The first take returns true and clears the request; later takes see false.
  for (const char* answer : {"value true", "value false", "value false"}) {
    EXPECT_EQ(describe(call(*t.app, "main", "avatar_background_take_stop", json_payload("{}"))),
              answer);
  }
}

TEST(Wrappers, RequestRecordsAreReadStrictlyBeforeAnyCheck) {
  // With the services failed, a record that does not read is still the argument refusal: the
  // reader runs before the wrapper looks at the services.
  auto t = client_test::make_test_app(failed_services_builder());
  // Each row names a command, malformed args and a fragment expected in the refusal text.
  struct Case {
    const char* command;
    const char* args;
    const char* detail;
  };
  // 4294967296 is one past the 32-bit unsigned range, so the epoch fails to read. Rows with an
  // empty detail check only the prefix, because find("") always succeeds.
  const Case cases[] = {
      {"voice_events_close", R"({"request":{"requestId":"r"}})", "missing key `authEpoch`"},
      {"voice_events_close", R"({"request":{"requestId":"r","authEpoch":1,"schemaVersion":1}})",
       "unknown key `schemaVersion`"},
      {"text_events_close", R"({"request":{"requestId":"r","authEpoch":4294967296}})", ""},
      {"api_cancel", R"({"request":{"requestId":"r","authEpoch":1,"x":2}})", "unknown key `x`"},
      {"voice_events_open", R"({"request":{}})", ""},
      {"text_events_open", R"({"request":[1]})", ""},
      {"tessary_pairing_view_open", R"({"request":{"viewId":"v"}})", "unknown key `viewId`"},
      {"tessary_pairing_view_status", R"({"request":["v","w"]})", ""},
      {"tessary_usb_producer_report", R"({"connectionId":"c","ticket":1,"report":{}})", ""},
      {"avatar_renderer_probe_report", R"({"probeId":"p","report":{"frames":1}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string answer = describe(call(*t.app, "main", c.command, json_payload(c.args)));
    // These two commands carry their record under "report"; every other row carries it under
    // "request".
    const std::string key_name = std::string(c.command) == "tessary_usb_producer_report" ||
                                         std::string(c.command) == "avatar_renderer_probe_report"
                                     ? "report"
                                     : "request";
    const std::string prefix =
        "refused invalid args `" + key_name + "` for command `" + c.command + "`: ";
    // The prefix proves the argument reader refused, not the wrapper, even though the services are
    // failed.
    EXPECT_TRUE(answer.starts_with(prefix)) << answer;
    EXPECT_NE(answer.find(c.detail), std::string::npos) << answer;
  }
}

}  // namespace
