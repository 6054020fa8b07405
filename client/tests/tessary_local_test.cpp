// The local media commands through the dispatcher: on this platform's manager, where each answers
// its check order up to the manager step, and on a manager whose usb side a test made ready with
// the test device owner and whose services hold a live voice session.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/native_services.h"
#include "client_test_support.h"
#include "common/json_writer.h"
#include "context/app_identity.h"
#include "media_test_support.h"
#include "native_api/dispatch.h"
#include "neighbour_test_support.h"
#include "support/test_device_owner.h"
#include "tessary_api/tessary_local.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_usb_manager.h"

namespace {

using namespace client::tessary;
using client_test::call;
using client_test::describe;
using client_test::json_payload;
using media_test::AnswerFeed;
using media_test::MediaWorld;
using tessary_test::Kind;
using tessary_test::TestDeviceOwner;
using Json = nlohmann::json;

// Fixed canonical id used where no device is connected; in the ready tests it stands for an id
// that is not the port's own, since those use the id the owner reports.
constexpr char kConnection[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// The text `describe` gives for a refusal carrying `code`, with the code in quotes, so tests
// compare whole reply strings.
std::string rejected(std::string_view code) {
  return "rejected \"" + std::string(code) + "\"";
}

// A JSON array of `n` bytes all equal to `value`; for example bytes_of(3) is "[1,1,1]". It builds
// picture payloads at and just past the size limit.
std::string bytes_of(std::size_t n, std::uint8_t value = 1) {
  return Json(std::vector<std::uint8_t>(n, value)).dump();
}

// Arguments of the pcm command; the offset goes in as an unsigned JSON number, so the negative
// offset in the type test has to be written by hand.
std::string pcm_args(const std::string& connection, const std::string& response,
                     std::uint64_t offset, const std::vector<std::uint8_t>& pcm) {
  return Json{{"connectionId", connection},
              {"responseId", response},
              {"sampleOffset", offset},
              {"pcm", pcm}}
      .dump();
}

std::string id_args(const std::string& connection) {
  return Json{{"connectionId", connection}}.dump();
}

// Signs the app's own auth state in, reached through its NativeServices, under an epoch rotated
// just before.
void sign_in_anew(client::App& app) {
  auto& auth = app.state<client::NativeServices>()->clients()->auth_state;
  neighbour_test::sign_in(auth, client::auth::rotate_auth_epoch(*auth).value());
}

// A default context from empty embedded assets with only the identifier replaced; the identifier
// decides whether test_confirm gets past its first check, as the preview tests show.
client::context::AppContext context_named(std::string_view identifier) {
  auto context = client::context::build_app_context(client::context::EmbeddedAssets{});
  context.config.identifier = std::string(identifier);
  return context;
}

// An app whose NativeServices failed to build, with the dispatcher still installed, so commands
// reach their handlers and meet the failed services there; the "failed" column records what each
// command then answers.
client::AppBuilder failed_services_builder() {
  client::AppBuilder b;
  b.manage(std::make_shared<client::NativeServices>(
      client::NativeServices::failed(common::Code("auth_store_unavailable"))));
  b.invoke_handler(client::native_api::dispatch_command);
  return b;
}

// Runs a handler's task on the application's runtime and waits for its answer.
platform::shell::Reply run_on(client::App& app, kit::Task<platform::shell::Reply> task) {
  // The callback owns the promise through a shared pointer, so it can set the value without
  // depending on this frame.
  auto promise = std::make_shared<std::promise<platform::shell::Reply>>();
  auto future = promise->get_future();
  app.runtime().spawn(std::move(task),
                      [promise](kit::Expected<platform::shell::Reply, kit::TaskError> outcome) {
                        // A task that ends in a TaskError still sets the promise, as a refusal
                        // reading "task failed", so the wait below does not hang on it.
                        if (outcome) {
                          promise->set_value(std::move(*outcome));
                        } else {
                          promise->set_value(platform::shell::Reply::refused("task failed"));
                        }
                      });
  return future.get();
}

// ---- this platform ----

struct PlatformRow {
  // One command with its arguments and the refusal code expected from each of three apps; every
  // column is a refusal because this platform's manager has no ready usb side.
  std::string command;
  std::string args;
  std::string signed_in;   // signed in, from "main"
  std::string signed_out;  // signed out, from "main"
  std::string failed;      // the services failed to build, from "main"
};

// Reading the columns gives each command's check order: status and input answer unsupported in
// every column, so they consult neither services nor sign-in; for the rest a failed services build
// is seen before sign-in, sign-in before the size checks (jpeg(0) is invalid signed in but login
// signed out), and the size checks before the microphone grant (960 bytes is denied, 959 and 961
// are invalid).
std::vector<PlatformRow> platform_rows() {
  const std::string c = kConnection;
  const std::string unsupported = "tessary_platform_unsupported";
  const std::string invalid = "tessary_local_invalid";
  const std::string login = "tessary_login_required";
  const std::string denied = "tessary_media_permission_denied";
  const std::string transport = "auth_transport_unavailable";
  // Picture arguments are built as text around bytes_of so that sizes up to one past the limit can
  // be sent.
  auto jpeg = [&](std::size_t n) {
    return R"({"connectionId":")" + c + R"(","jpeg":)" + bytes_of(n) + "}";
  };
  // Audio of `n` zero bytes for response "r" at offset zero; only the length matters to these
  // rows.
  auto pcm = [&](std::size_t n) {
    return pcm_args(c, "r", 0, std::vector<std::uint8_t>(n, 0));
  };
  return {
      {"tessary_usb_local_status", "{}", unsupported, unsupported, unsupported},
      {"tessary_usb_local_input", id_args(c), unsupported, unsupported, unsupported},
      {"tessary_usb_local_start",
       Json{{"connectionId", c}, {"avatarName", "Aria"}, {"fps", 30}}.dump(), unsupported, login,
       transport},
      // The shipped identifier is refused before services and sign-in are looked at.
      {"tessary_usb_local_test_confirm", Json{{"connectionId", c}, {"ticket", 7}}.dump(), denied,
       denied, denied},
      {"tessary_usb_local_jpeg", jpeg(1), unsupported, login, transport},
      {"tessary_usb_local_jpeg", jpeg(kTessaryLocalJpegMaxBytes), unsupported, login, transport},
      {"tessary_usb_local_jpeg", jpeg(0), invalid, login, transport},
      {"tessary_usb_local_jpeg", jpeg(kTessaryLocalJpegMaxBytes + 1), invalid, login, transport},
      {"tessary_usb_local_pcm", pcm(960), denied, login, transport},
      {"tessary_usb_local_pcm", pcm(959), invalid, login, transport},
      {"tessary_usb_local_pcm", pcm(961), invalid, login, transport},
      // No voice session to grant the microphone of.
      {"tessary_usb_local_mic_ready", id_args(c), denied, login, transport},
      {"tessary_usb_local_mic_stop", id_args(c), unsupported, login, transport},
      {"tessary_usb_local_audio_begin", id_args(c), unsupported, login, transport},
      {"tessary_usb_local_audio_begin",
       Json{{"connectionId", c}, {"responseId", nullptr}, {"cancelResponseId", nullptr}}.dump(),
       unsupported, login, transport},
      // The grant comes after the manager step.
      {"tessary_usb_local_audio_begin",
       Json{{"connectionId", c}, {"responseId", "r"}, {"cancelResponseId", "q"}}.dump(),
       unsupported, login, transport},
  };
}

// The three apps differ only in sign-in and in whether services built; each row is sent through
// the "main" window to all three.
TEST(TessaryLocalPlatform, EachCommandAnswersItsChecksInOrderUpToTheManagerStep) {
  client_test::TestApp signed_out = client_test::make_test_app();
  client_test::TestApp signed_in = client_test::make_test_app();
  sign_in_anew(*signed_in.app);
  client_test::TestApp failed = client_test::make_test_app(failed_services_builder());
  for (const PlatformRow& row : platform_rows()) {
    // The trace is cut to 120 characters because picture rows carry arrays up to the largest
    // picture size.
    SCOPED_TRACE(row.command + " " + row.args.substr(0, 120));
    // A fresh payload is parsed for each of the three calls.
    const auto payload = [&] { return json_payload(row.args); };
    EXPECT_EQ(describe(call(*signed_in.app, "main", row.command, payload())),
              rejected(row.signed_in));
    EXPECT_EQ(describe(call(*signed_out.app, "main", row.command, payload())),
              rejected(row.signed_out));
    EXPECT_EQ(describe(call(*failed.app, "main", row.command, payload())), rejected(row.failed));
  }
}

// Handlers are called directly with a window name, past the shell's own grant, so the handler's
// window check is what answers; "Main" shows the match is case-sensitive.
TEST(TessaryLocalPlatform, AnyOtherWindowIsRefusedWhateverElseIsWrong) {
  client_test::TestApp failed = client_test::make_test_app(failed_services_builder());
  client_test::TestApp signed_out = client_test::make_test_app();
  // Both service sets run on the signed-out app's runtime and manager; only the services passed in
  // differ.
  auto manager = signed_out.app->state<client::TessaryUsbManager>();
  auto services = signed_out.app->state<client::NativeServices>();
  auto failed_services = failed.app->state<client::NativeServices>();
  const std::string c = kConnection;
  const std::vector<std::uint8_t> empty;
  for (const auto& svc : {services, failed_services}) {
    for (const std::string window : {"developer", "Main", ""}) {
      SCOPED_TRACE(window);
      const auto answer = [&](kit::Task<platform::shell::Reply> task) {
        return run_on(*signed_out.app, std::move(task));
      };
      // Every handler answers pairing_inactive for these windows even with failed services, empty
      // ids, zero fps and empty bytes, so the window check comes before all others.
      const std::string refused = rejected("tessary_pairing_inactive");
      EXPECT_EQ(describe(answer(tessary_usb_local_start(c, "", 0, window, manager, svc))),
                refused);
      EXPECT_EQ(describe(answer(tessary_usb_local_test_confirm(c, 0, window, "", manager, svc))),
                refused);
      EXPECT_EQ(describe(answer(tessary_usb_local_jpeg(c, empty, window, manager, svc))), refused);
      EXPECT_EQ(describe(answer(tessary_usb_local_pcm(c, "", 0, empty, window, manager, svc))),
                refused);
      EXPECT_EQ(describe(answer(tessary_usb_local_mic_ready(c, window, manager, svc))), refused);
      EXPECT_EQ(describe(answer(tessary_usb_local_mic_stop(c, window, manager, svc))), refused);
      EXPECT_EQ(describe(answer(tessary_usb_local_audio_begin(c, "r", std::nullopt, window,
                                                              manager, svc))),
                refused);
    }
  }
  // Through the shell the developer window is not even granted the commands.
  EXPECT_EQ(call(*signed_out.app, "developer", "tessary_usb_local_status", json_payload("{}")).kind,
            platform::shell::Reply::Kind::refusal);
}

// Under the preview identifier test_confirm is no longer denied: signed out it stops at sign-in,
// signed in it reaches the manager step.
TEST(TessaryLocalPlatform, ThePreviewBuildConfirmsPastItsIdentifierCheck) {
  client_test::TestApp preview = client_test::make_test_app(
      client::client_builder(), true, context_named(client::context::kPreviewIdentifier));
  const std::string args = Json{{"connectionId", kConnection}, {"ticket", 7}}.dump();
  EXPECT_EQ(describe(call(*preview.app, "main", "tessary_usb_local_test_confirm",
                          json_payload(args))),
            rejected("tessary_login_required"));
  sign_in_anew(*preview.app);
  EXPECT_EQ(describe(call(*preview.app, "main", "tessary_usb_local_test_confirm",
                          json_payload(args))),
            rejected("tessary_platform_unsupported"));
}

// Each value lies just outside a range: a byte of 256, fps of 65536 (2^16), a ticket of 4294967296
// (2^32), an offset below zero, a missing connectionId, a numeric responseId. Only the reply kind
// is checked, not a code.
TEST(TessaryLocalPlatform, ValuesOutsideTheirTypesAreTheCommandLayersRefusal) {
  client_test::TestApp t = client_test::make_test_app();
  sign_in_anew(*t.app);
  const std::string c = kConnection;
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"tessary_usb_local_jpeg", R"({"connectionId":")" + c + R"(","jpeg":[1,256]})"},
           {"tessary_usb_local_start",
            R"({"connectionId":")" + c + R"(","avatarName":"a","fps":65536})"},
           {"tessary_usb_local_test_confirm",
            R"({"connectionId":")" + c + R"(","ticket":4294967296})"},
           {"tessary_usb_local_pcm", R"({"connectionId":")" + c +
                                         R"(","responseId":"r","sampleOffset":-1,"pcm":)" +
                                         bytes_of(960) + "}"},
           {"tessary_usb_local_input", "{}"},
           {"tessary_usb_local_audio_begin", R"({"connectionId":")" + c + R"(","responseId":7})"},
       }) {
    EXPECT_EQ(call(*t.app, "main", command, json_payload(args)).kind,
              platform::shell::Reply::Kind::refusal)
        << command << " " << args.substr(0, 120);
  }
}

// Signed in, with a voice session whose answer audio is queued and a media session stored for
// it: the accepted chunk is abandoned at the manager step, which ends the answer's device audio.
TEST(TessaryLocalPlatform, AnAcceptedChunkIsAbandonedAtTheManagerStep) {
  // A signed-in world whose voice session has a created answer with two chunks of audio queued, so
  // the empty queue checked below cannot come from one chunk being taken.
  MediaWorld world;
  world.sign_in();
  auto voice = world.add_voice();
  world.record_direct(1);
  AnswerFeed feed(voice, "resp_0001");
  feed.created();
  feed.audio(2 * kTessaryPcmChunkBytes);

  // A platform app whose services are replaced by the world's, so the handler sees that voice
  // session.
  client_test::TestApp t = client_test::make_test_app();
  *t.app->state<client::NativeServices>() = world.services;
  auto manager = t.app->state<client::TessaryUsbManager>();
  // The media session is opened and stored in the manager directly, so the chunk passes the grant
  // check and reaches the manager step.
  auto grant = tessary_media_session_open(world.services, feed.response_id(), false);
  ASSERT_TRUE(grant.has_value());
  ASSERT_TRUE(tessary_media_state_replace(
                  manager->media_state,
                  {kConnection, grant->binding, feed.response_id(), grant->permission})
                  .has_value());

  const std::string chunk = pcm_args(kConnection, feed.response_id(), 0,
                                     feed.bytes(0, kTessaryPcmChunkBytes));
  // The manager step fails with unsupported, and that failure releases the answer's device audio.
  EXPECT_EQ(describe(call(*t.app, "main", "tessary_usb_local_pcm", json_payload(chunk))),
            rejected("tessary_platform_unsupported"));
  // The lease is gone and the answer released: the same chunk is no longer the answer's.
  {
    // The lane is checked under its own lock, released before the next call.
    auto lane = voice->response_state->lock();
    EXPECT_FALSE(lane->device_lease.has_value());
    EXPECT_TRUE(lane->pcm.empty());
  }
  // With the session gone the identical chunk fails the grant check.
  EXPECT_EQ(describe(call(*t.app, "main", "tessary_usb_local_pcm", json_payload(chunk))),
            rejected("tessary_media_permission_denied"));
}

// ---- a ready usb side with the test owner ----

struct LocalApp {
  // The owner is started and placed in the manager's usb slot before the app exists; setup is
  // deferred so this manager, already holding the owner, is the one the app manages, and only then
  // do the world's services replace the built ones.
  explicit LocalApp(tessary_test::OwnerOptions options = {},
                    std::string_view identifier = client::context::kApplicationIdentifier)
      : script(options) {
    owner = script.start();
    manager->usb_slot = TessaryBackendSlot<TessaryOwnerHandle>(owner);
    t = client_test::make_test_app(client::client_builder(), /*setup=*/false,
                                   context_named(identifier));
    EXPECT_TRUE(t.app->states().try_manage(manager));
    EXPECT_TRUE(client::setup_app(*t.app).has_value());
    *t.app->state<client::NativeServices>() = world.services;
  }
  // The owner is shut down when the fixture ends, each test scope ending with it.
  ~LocalApp() { tessary_owner_shutdown(*owner); }

  std::string run(const std::string& command, const std::string& args = "{}") {
    return describe(call(*t.app, "main", command, json_payload(args)));
  }
  // The reply expected from commands that answer usb status: the owner's current status serialized
  // the way the commands write it.
  std::string usb_status() {
    return "value " +
           common::write_json(usb_status_json(tessary_owner_status(*owner).value())).value();
  }
  // The reply expected from commands that answer the local port's status.
  std::string local_status() {
    return "value " + serialize_tessary_local_status(tessary_port_local_status(*owner).value());
  }

  // Signs in, connects to the first device and starts the stream at 30 frames a second;
  // answers the connection id.
  std::string start() {
    world.sign_in();
    run("tessary_usb_scan");
    const std::string connected =
        run("tessary_usb_connect", Json{{"candidateId", tessary_test::candidate_id(0)}}.dump());
    // rfind at position zero tests that the reply starts with "value ", meaning the connect
    // succeeded.
    EXPECT_EQ(connected.rfind("value ", 0), 0u) << connected;
    // The connection id comes from the owner's status, so later commands name the port's own
    // connection.
    const std::string connection = tessary_owner_status(*owner).value().connection_id.value();
    const std::string started = run(
        "tessary_usb_local_start",
        Json{{"connectionId", connection}, {"avatarName", "Aria"}, {"fps", 30}}.dump());
    // A successful start answers the usb status.
    EXPECT_EQ(started, usb_status());
    return connection;
  }

  // A voice session with `chunks` chunks of answer audio queued, and an audio begin for it.
  AnswerFeed begin_answer(const std::string& connection, std::size_t chunks) {
    // The session is kept in `voice` so tests can inspect its answer audio afterwards.
    voice = world.add_voice();
    world.record_direct(1);
    AnswerFeed feed(voice, "resp_0001");
    feed.created();
    feed.audio(chunks * kTessaryPcmChunkBytes);
    const std::string begun = run(
        "tessary_usb_local_audio_begin",
        Json{{"connectionId", connection}, {"responseId", feed.response_id()}}.dump());
    // A successful audio begin answers the local port's status.
    EXPECT_EQ(begun, local_status());
    return feed;
  }

  // Takes one item of the port's device input, or "value null" when none is left.
  std::string take(const std::string& connection) {
    return run("tessary_usb_local_input", id_args(connection));
  }

  MediaWorld world;
  std::shared_ptr<client::voice_events::VoiceSession> voice;
  TestDeviceOwner script;
  std::shared_ptr<TessaryOwnerHandle> owner;
  // Created by its initializer before the constructor body fills its usb slot.
  std::shared_ptr<client::TessaryUsbManager> manager =
      std::make_shared<client::TessaryUsbManager>();
  client_test::TestApp t;
};

// The live status with `sent_frames` pictures sent and the same count seen by the device; the
// other values are compared exactly as they stand.
std::string live_golden(const std::string& connection, std::uint32_t sent_frames) {
  return R"(value {"phase":"live","connectionId":")" + connection +
         R"(","ticket":1511506142,"width":240,"height":320,"fps":30,"maxEncodedBytes":61440,)"
         R"("sentFrames":)" +
         std::to_string(sent_frames) + R"(,"deviceFrames":)" + std::to_string(sent_frames) +
         R"(,"playbackSamples":"0","microphonePackets":0,"audioReady":false,)"
         R"("audioGeneration":0,"talking":false,"microphoneAuthorized":false,"problem":null})";
}

// Before start the port is idle with every field zeroed or null.
TEST(TessaryLocalReady, AStartReachesLiveAndPicturesAreCountedOrRefused) {
  LocalApp ready;
  EXPECT_EQ(ready.run("tessary_usb_local_status"),
            R"(value {"phase":"idle","connectionId":null,"ticket":0,"width":0,"height":0,"fps":0,)"
            R"("maxEncodedBytes":0,"sentFrames":0,"deviceFrames":0,"playbackSamples":"0",)"
            R"("microphonePackets":0,"audioReady":false,"audioGeneration":0,"talking":false,)"
            R"("microphoneAuthorized":false,"problem":null})");
  const std::string connection = ready.start();
  EXPECT_EQ(ready.script.phases_seen(),
            (std::vector<std::string_view>{"negotiating", "consent", "opening", "live"}));
  EXPECT_EQ(ready.run("tessary_usb_local_status"), live_golden(connection, 0));

  const std::string jpeg =
      R"({"connectionId":")" + connection + R"(","jpeg":)" + bytes_of(kTessaryLocalJpegMaxBytes) +
      "}";
  // A picture of exactly the maximum size reaches the owner whole and is answered with usb status.
  EXPECT_EQ(ready.run("tessary_usb_local_jpeg", jpeg), ready.usb_status());
  EXPECT_EQ(ready.script.received().back().bytes.size(), kTessaryLocalJpegMaxBytes);
  ready.script.script(Kind::local_jpeg, {tessary_test::answer_code(kTessaryLocalBusy)});
  EXPECT_EQ(ready.run("tessary_usb_local_jpeg", jpeg), rejected("tessary_local_busy"));
  // Only the delivered picture counts; the busy one leaves sentFrames at 1.
  EXPECT_EQ(ready.run("tessary_usb_local_status"), live_golden(connection, 1));

  // A picture too large never reaches the owner; a non-canonical id is the queue's refusal.
  const std::size_t asked = ready.script.received().size();
  EXPECT_EQ(ready.run("tessary_usb_local_jpeg", R"({"connectionId":")" + connection +
                                                   R"(","jpeg":)" +
                                                   bytes_of(kTessaryLocalJpegMaxBytes + 1) + "}"),
            rejected("tessary_local_invalid"));
  EXPECT_EQ(ready.run("tessary_usb_local_mic_stop", id_args("not-a-connection")),
            rejected("tessary_invalid_selection"));
  EXPECT_EQ(ready.script.received().size(), asked);
}

// Two cases, each with its own fixture destroyed at the end of its scope.
TEST(TessaryLocalReady, AnOwnerThatEndedClosesALivePortAndLeavesAnIdleOne) {
  {
    LocalApp ready;
    const std::string connection = ready.start();
    {
      // Audio flags are set by hand on the live port; the closed status below shows them false
      // again.
      auto port = ready.owner->local_port->lock();
      port->audio_ready = true;
      port->talking = true;
    }
    TestDeviceOwner::queue_input(*ready.owner, {TessaryCommandInput{1, 2}});
    // Ending the owner's loop on mic_stop leaves the command to time out.
    ready.script.script(Kind::mic_stop, {tessary_test::end_loop()});
    EXPECT_EQ(ready.run("tessary_usb_local_mic_stop", id_args(connection)),
              rejected("tessary_owner_timeout"));
    ASSERT_TRUE(neighbour_test::eventually([&] { return ready.owner->owner_ended->load(); }));
    std::string closed = live_golden(connection, 0);
    // 14 is the length of "phase":"live", so only the phase changes from the live golden.
    closed.replace(closed.find(R"("phase":"live")"), 14, R"("phase":"closed")");
    EXPECT_EQ(ready.run("tessary_usb_local_status"), closed);
    // Input queued before the owner ended is dropped and the port answers unavailable.
    EXPECT_TRUE(ready.owner->local_port->lock()->input.empty());
    EXPECT_EQ(ready.take(connection), rejected("tessary_owner_unavailable"));
  }
  {
    LocalApp ready;
    const std::string idle = ready.run("tessary_usb_local_status");
    // An owner that ends while idle leaves the status exactly as it was.
    ready.script.script(Kind::scan, {tessary_test::end_loop()});
    ready.run("tessary_usb_scan");
    ASSERT_TRUE(neighbour_test::eventually([&] { return ready.owner->owner_ended->load(); }));
    EXPECT_EQ(ready.run("tessary_usb_local_status"), idle);
    EXPECT_NE(idle.find(R"("phase":"idle")"), std::string::npos);
  }
}

TEST(TessaryLocalReady, InputIsTakenInOrderAndMicrophoneAudioOnlyThroughTheGate) {
  LocalApp ready;
  const std::string connection = ready.start();
  const std::vector<std::uint8_t> audio{0, 255, 7, 8};
  // The largest 64-bit offset shows it travels as text without losing digits.
  const TessaryMicrophonePcm pcm{3, 18446744073709551615u, audio};
  TestDeviceOwner::queue_input(*ready.owner,
                               {TessaryCommandInput{1, 2}, pcm, TessaryMicrophoneMuted{true}, pcm});
  // Before any microphone grant both audio items are skipped; commands and mute changes still come
  // out in order.
  EXPECT_EQ(ready.take(connection), R"(value {"type":"command","sequence":1,"command":2})");
  EXPECT_EQ(ready.take(connection), R"(value {"type":"microphone_muted","muted":true})");
  EXPECT_EQ(ready.take(connection), "value null");

  // The microphone grant becomes the gate: audio of the device then reaches the page.
  ready.voice = ready.world.add_voice();
  ready.world.record_direct(1);
  EXPECT_EQ(ready.run("tessary_usb_local_mic_ready", id_args(connection)), ready.usb_status());
  EXPECT_TRUE(ready.script.received().back().permission);
  TestDeviceOwner::queue_input(*ready.owner, {pcm, TessaryCommandInput{4, 0}});
  EXPECT_EQ(ready.take(connection),
            R"(value {"type":"pcm","sequence":3,"sample_offset":"18446744073709551615",)"
            R"("pcm":[0,255,7,8]})");
  EXPECT_EQ(ready.take(connection), R"(value {"type":"command","sequence":4,"command":0})");

  // After mic_stop, device audio is dropped again.
  EXPECT_EQ(ready.run("tessary_usb_local_mic_stop", id_args(connection)), ready.usb_status());
  TestDeviceOwner::queue_input(*ready.owner, {pcm});
  EXPECT_EQ(ready.take(connection), "value null");

  // Only the port's own connection, byte for byte.
  std::string upper = connection;
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  for (const std::string& other : {upper, std::string(kConnection), connection + " "}) {
    EXPECT_EQ(ready.take(other), rejected("tessary_local_not_ready")) << other;
  }
}

TEST(TessaryLocalReady, InputWaitsForTheLivePhase) {
  // The owner stops at consent, so the port never goes live.
  LocalApp ready({.start_until = "consent"});
  const std::string connection = ready.start();
  TestDeviceOwner::queue_input(*ready.owner, {TessaryCommandInput{1, 2}});
  EXPECT_EQ(ready.take(connection), rejected("tessary_local_not_ready"));
  EXPECT_NE(ready.run("tessary_usb_local_status").find(R"("phase":"consent")"), std::string::npos);
  // The refused take leaves the queued item in place.
  EXPECT_EQ(ready.owner->local_port->lock()->input.size(), 1u);
}

TEST(TessaryLocalReady, AnAudioBeginStoresItsSessionOnlyAfterTheOwnerTookIt) {
  LocalApp ready;
  const std::string connection = ready.start();
  ready.voice = ready.world.add_voice();
  ready.world.record_direct(1);
  AnswerFeed feed(ready.voice, "resp_0001");
  feed.created();
  feed.audio(kTessaryPcmChunkBytes);
  const std::string begin =
      Json{{"connectionId", connection}, {"responseId", feed.response_id()}}.dump();

  // A busy owner refuses the begin, and no media session is stored.
  ready.script.script(Kind::local_audio_begin,
                      {tessary_test::answer_code(kTessaryOwnerBusy)});
  EXPECT_EQ(ready.run("tessary_usb_local_audio_begin", begin), rejected("tessary_owner_busy"));
  EXPECT_FALSE(ready.manager->media_state.lock()->has_value());

  const std::string begun = ready.run("tessary_usb_local_audio_begin", begin);
  EXPECT_EQ(begun, ready.local_status());
  // The retry succeeds with the first audio generation and talking set.
  EXPECT_NE(begun.find(R"("audioReady":true,"audioGeneration":1,"talking":true)"),
            std::string::npos);
  EXPECT_TRUE(ready.script.received().back().permission);
  {
    auto session = ready.manager->media_state.lock();
    ASSERT_TRUE(session->has_value());
    EXPECT_EQ((*session)->connection_id, connection);
    EXPECT_EQ((*session)->response_id, feed.response_id());
  }

  // Both ids not given: the session goes, the answer audio stays as it was.
  const std::vector<std::uint8_t> queued = ready.voice->response_state->lock()->pcm;
  const std::uint64_t generation = ready.voice->response_state->lock()->generation;
  // A begin with neither id ends the session: generation 2, permission withdrawn, session cleared,
  // while the voice's queued audio and generation stay unchanged.
  const std::string ended = ready.run("tessary_usb_local_audio_begin", id_args(connection));
  EXPECT_EQ(ended, ready.local_status());
  EXPECT_NE(ended.find(R"("audioGeneration":2,"talking":false)"), std::string::npos);
  EXPECT_FALSE(ready.script.received().back().permission);
  EXPECT_FALSE(ready.manager->media_state.lock()->has_value());
  EXPECT_EQ(ready.voice->response_state->lock()->pcm, queued);
  EXPECT_EQ(ready.voice->response_state->lock()->generation, generation);
}

TEST(TessaryLocalReady, AChunkIsSettledByTheOwnersAnswer) {
  LocalApp ready;
  const std::string connection = ready.start();
  AnswerFeed feed = ready.begin_answer(connection, 3);
  // Chunk `n` starts `n` chunks into the answer, as samples for the offset and as bytes for the
  // slice.
  const auto chunk = [&](std::size_t n) {
    return pcm_args(connection, feed.response_id(), n * kTessaryPcmChunkSamples,
                    feed.bytes(n * kTessaryPcmChunkBytes, kTessaryPcmChunkBytes));
  };

  // Delivered: the next chunk is the answer's.
  EXPECT_EQ(ready.run("tessary_usb_local_pcm", chunk(0)), ready.usb_status());
  EXPECT_EQ(ready.script.received().back().bytes, feed.bytes(0, kTessaryPcmChunkBytes));
  // Playback samples count the samples of delivered chunks.
  EXPECT_EQ(ready.owner->local_port->lock()->playback_samples, kTessaryPcmChunkSamples);

  // Busy: kept for the same chunk to be offered again.
  ready.script.script(Kind::local_pcm, {tessary_test::answer_code(kTessaryLocalBusy)});
  EXPECT_EQ(ready.run("tessary_usb_local_pcm", chunk(1)), rejected("tessary_local_busy"));
  EXPECT_EQ(ready.run("tessary_usb_local_pcm", chunk(1)), ready.usb_status());

  // Any other failure ends the answer's device audio.
  ready.script.script(Kind::local_pcm, {tessary_test::answer_code(kTessaryOwnerBusy)});
  // Owner busy is not the retryable busy: the answer's device audio ends, so the retry is denied
  // and the queue emptied.
  EXPECT_EQ(ready.run("tessary_usb_local_pcm", chunk(2)), rejected("tessary_owner_busy"));
  EXPECT_EQ(ready.run("tessary_usb_local_pcm", chunk(2)),
            rejected("tessary_media_permission_denied"));
  EXPECT_TRUE(ready.voice->response_state->lock()->pcm.empty());
}

TEST(TessaryLocalReady, ThePreviewBuildConfirmsAStreamsTicket) {
  LocalApp ready({}, client::context::kPreviewIdentifier);
  const std::string connection = ready.start();
  // The ticket is the one the live status reports; it is sent to the owner as given, and any other
  // ticket is stale.
  EXPECT_EQ(ready.run("tessary_usb_local_test_confirm",
                      Json{{"connectionId", connection}, {"ticket", 1511506142u}}.dump()),
            ready.usb_status());
  EXPECT_EQ(ready.script.received().back().kind, Kind::local_test_confirm);
  EXPECT_EQ(ready.script.received().back().ticket, 1511506142u);
  EXPECT_EQ(ready.run("tessary_usb_local_test_confirm",
                      Json{{"connectionId", connection}, {"ticket", 1}}.dump()),
            rejected("tessary_stale_connection"));
}

}  // namespace
