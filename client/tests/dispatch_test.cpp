// The permission check and the dispatcher: all commands from both windows, arguments, refusals.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "avatar_runtime/background_state.h"
#include "client_test_support.h"
#include "native_api/command_table.h"
#include "native_api/dispatch.h"
#include "native_api/replies.h"
#include "peer_process.h"
#include "updater/updater_plugin.h"

namespace {

using client_test::Bytes;
using client_test::call;
using client_test::describe;
using client_test::json_payload;
using client_test::make_test_app;
using client_test::Payload;

// The one reply both windows get alike: the developer window may call runtime_capabilities and
// nothing else, so the loop below compares its answer with this same text. Its maxProbeBytes of
// 65536 is the limit ProbeBytesLimits checks: a body of 65536 bytes is echoed, one of 65537 is
// refused.
const std::string kCapabilities =
    R"(value {"schemaVersion":1,"os":"linux","arch":"x86_64","build":"release",)"
    R"("auth":"native_transport_ready_unverified","media":"not_connected",)"
    R"("animation":"fixture_wiring","acceptance":"unverified","maxProbeBytes":65536,)"
    R"("updater":"available","tessaryTestConfirmation":false,"nativeAvatarBackend":false,)"
    R"("characterMemoryDebug":false,"keychainLastClearStatus":null})";

// Well-formed avatar backend requests of epoch 1.
constexpr const char* kBackendReference =
    R"({"request":{"schemaVersion":1,"requestId":"0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f",)"
    R"("authEpoch":1,"backendId":"7d6c5b4a-3f2e-4d1c-9b0a-1f2e3d4c5b6a"}})";
// The positional form of the same request: the four reference fields (schema 1, request id, epoch
// 1, backend id) as an inner array, followed by one more argument, here the string "c".
constexpr const char* kBackendAttach = R"({"request":[[1,"0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f",1,)"
                                       R"("7d6c5b4a-3f2e-4d1c-9b0a-1f2e3d4c5b6a"],"c"]})";
// The same inner reference array followed by the boolean true as its second argument.
constexpr const char* kBackendMic = R"({"request":[[1,"0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f",1,)"
                                    R"("7d6c5b4a-3f2e-4d1c-9b0a-1f2e3d4c5b6a"],true]})";
// The same inner reference array followed by a second array holding the request id again and the
// epoch 1.
constexpr const char* kBackendVoiceRequest =
    R"({"request":[[1,"0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f",1,)"
    R"("7d6c5b4a-3f2e-4d1c-9b0a-1f2e3d4c5b6a"],["0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f",1]]})";

// One row of the table: a command name, its arguments, and the exact describe() text expected when
// the "main" window calls it. The developer window's answer is not stored per row; the test
// derives it from the name.
struct CommandCase {
  const char* name;
  const char* json;  // the arguments; nullptr sends the raw body "abc"
  // Compared whole with describe(), so it holds the reply's kind word ("value", "bytes",
  // "rejected" or "refused") followed by the reply's text.
  std::string from_main;
};

// Every command with arguments its handler accepts, and what it answers from "main". Families
// whose subsystems are not part of the build answer their code for that.
const CommandCase kCommands[] = {
    {"runtime_capabilities", "{}", kCapabilities},
    {"probe_bytes", nullptr, "bytes 3"},
    // The shell's loop runs in this test, so the developer window opens.
    {"dev_window_open", "{}", "value null"},
    // Nothing listens where the updater's channel is (refused_updater_builder below).
    {"update_check", "{}", R"(rejected {"code":"updater_check_failed"})"},
    {"update_install", R"({"expectedVersion":"1.0.6"})",
     R"(rejected {"code":"updater_check_failed"})"},
    {"animation_pcm_start", R"({"inputRate":48000})", R"(rejected "animation_pcm_not_installed")"},
    // The port is idle: no pack lies beside the test program, so a start fails its pack check.
    {"animation_pcm_push", nullptr, R"(rejected "animation_pcm_invalid_frame")"},
    {"animation_pcm_finish", "{}", "bytes 12"},
    {"animation_pcm_push_pose", nullptr, R"(rejected "animation_pcm_invalid_frame")"},
    {"animation_pcm_finish_pose", "{}", "bytes 24"},
    {"animation_pcm_drain_pose", R"({"ownerId":7})", R"(rejected "animation_pcm_owner_rejected")"},
    {"animation_pcm_cancel", "{}", "value null"},
    {"animation_pcm_source_tail", nullptr, R"(rejected "animation_pcm_invalid_tail")"},
    {"animation_fixture_run", "{}", R"(rejected "animation_not_installed")"},
    {"animation_replay_run", "{}", R"(rejected "animation_not_installed")"},
    // The test program's own folder is its resource directory, and no fixtures lie there.
    {"recorded_audio_read", "{}", R"(rejected "recorded_audio_missing")"},
    {"recorded_history_read", "{}", R"(rejected "recorded_history_missing")"},
    // No pack lies there either, so the capture stops at its run, before any file is written.
    {"animation_manifest_capture", "{}", R"(rejected "animation_not_installed")"},
    {"auth_begin", "{}", R"(value 1)"},
    {"auth_invalidate", "{}", R"(value 2)"},
    {"auth_install", R"({"request":{}})",
     "refused invalid args `request` for command `auth_install`: missing key `authEpoch`"},
    {"auth_fetch", R"({"request":{}})",
     "refused invalid args `request` for command `auth_fetch`: missing key `schemaVersion`"},
    {"auth_cancel", R"({"request":{}})",
     "refused invalid args `request` for command `auth_cancel`: missing key `requestId`"},
    // The data home is a private, empty folder (see below): nothing is stored there.
    {"auth_store_load", "{}", "value null"},
    {"auth_store_save", R"({"request":{"authEpoch":0,"token":"x"}})",
     R"(rejected "auth_stale_operation")"},
    {"auth_store_clear", "{}", "value null"},
    {"api_request", R"({"request":{}})",
     "refused invalid args `request` for command `api_request`: missing key `schemaVersion`"},
    {"api_cancel", R"({"request":{}})",
     "refused invalid args `request` for command `api_cancel`: missing key `requestId`"},
    {"voice_events_open", R"({"request":{}})",
     "refused invalid args `request` for command `voice_events_open`: missing key `schemaVersion`"},
    // The pull and send commands read their request; a request id that is not canonical names no
    // session.
    {"voice_events_ready", R"({"request":{"requestId":"r","authEpoch":1}})",
     R"(rejected "voice_events_rejected")"},
    {"voice_events_next", R"({"request":["r",1]})", R"(rejected "voice_events_rejected")"},
    {"voice_events_mic", R"({"request":[1,"r",1,0,0,"A"]})",
     R"(rejected "voice_events_rejected")"},
    {"voice_events_mic_end",
     R"({"request":{"schemaVersion":1,"requestId":"r","authEpoch":1,"sequence":0}})",
     R"(rejected "voice_events_rejected")"},
    {"voice_events_text", R"({"request":[1,"r",1,"t","hi"]})",
     R"(rejected "voice_events_rejected")"},
    {"voice_events_interrupt", R"({"request":{}})",
     "refused invalid args `request` for command `voice_events_interrupt`: missing key "
     "`requestId`"},
    {"voice_events_close", R"({"request":{}})",
     "refused invalid args `request` for command `voice_events_close`: missing key `requestId`"},
    {"text_events_open", R"({"request":{}})",
     "refused invalid args `request` for command `text_events_open`: missing key `schemaVersion`"},
    // A request id that is not canonical names no stream.
    {"text_events_next", R"({"request":{"requestId":"r","authEpoch":1}})",
     R"(rejected "text_events_rejected")"},
    {"text_events_ack",
     R"({"request":{"requestId":"r","authEpoch":1,"streamId":"s","sequence":0}})",
     R"(rejected "text_events_rejected")"},
    {"text_events_close", R"({"request":{}})",
     "refused invalid args `request` for command `text_events_close`: missing key `requestId`"},
    // The test program's folder holds no avatar pack.
    {"avatar_catalog", R"({"request":{}})", R"(rejected "avatar_catalog_invalid")"},
    {"avatar_read", R"({"request":{}})",
     "refused invalid args `request` for command `avatar_read`: missing key `assetId`"},
    {"avatar_frame_open", "{}", R"(rejected "avatar_frame_auth_changed")"},
    {"avatar_frame_next", R"({"ownerId":"o","afterSequence":0})",
     R"(rejected "avatar_frame_stale")"},
    {"avatar_frame_close", R"({"ownerId":"o"})", R"(value null)"},
    {"avatar_renderer_probe_open", R"({"protectActivity":true})",
     R"(rejected "renderer_probe_inactive")"},
    {"avatar_renderer_probe_hide", R"({"probeId":"p"})", R"(rejected "renderer_probe_inactive")"},
    {"avatar_renderer_probe_image", R"({"probeId":"p","frame":1,"jpeg":[255,216]})",
     R"(rejected "renderer_probe_inactive")"},
    {"avatar_renderer_probe_report", R"({"probeId":"p","report":{}})",
     "refused invalid args `report` for command `avatar_renderer_probe_report`: missing key "
     "`frames`"},
    {"avatar_renderer_probe_close", R"({"probeId":"p"})", R"(rejected "renderer_probe_inactive")"},
    {"avatar_background_hide", "{}", R"(rejected "avatar_background_inactive")"},
    {"avatar_background_restore", "{}", R"(rejected "avatar_background_unavailable")"},
    {"avatar_background_take_stop", "{}", "value false"},
    // Valid requests of epoch 1, which is not current: nobody has signed in.
    {"avatar_backend_open", R"({"request":[1,"0f8e5d3c-1a2b-4c3d-8e4f-5a6b7c8d9e0f",1]})",
     R"(rejected "avatar_backend_permission_denied")"},
    {"avatar_backend_status", kBackendReference, R"(rejected "avatar_backend_permission_denied")"},
    {"avatar_backend_jpeg", kBackendReference, R"(rejected "avatar_backend_permission_denied")"},
    {"avatar_backend_close", kBackendReference, R"(rejected "avatar_backend_unavailable")"},
    {"avatar_backend_usb_attach", kBackendAttach, R"(rejected "avatar_backend_permission_denied")"},
    {"avatar_backend_usb_detach", kBackendReference, R"(rejected "avatar_backend_unavailable")"},
    {"avatar_backend_microphone", kBackendMic, R"(rejected "avatar_backend_permission_denied")"},
    {"avatar_backend_voice_attach", kBackendVoiceRequest,
     R"(rejected "avatar_backend_permission_denied")"},
    {"avatar_backend_voice_status", kBackendVoiceRequest,
     R"(rejected "avatar_backend_permission_denied")"},
    {"avatar_backend_voice_detach", kBackendVoiceRequest,
     R"(rejected "avatar_backend_unavailable")"},
    {"tessary_usb_status", "{}", R"(rejected "tessary_platform_unsupported")"},
    {"tessary_usb_scan", "{}", R"(rejected "tessary_platform_unsupported")"},
    // Nobody is signed in: the sign-in guard comes before the manager step.
    {"tessary_usb_connect", R"({"candidateId":"c"})", R"(rejected "tessary_login_required")"},
    {"tessary_usb_disconnect", R"({"connectionId":"c"})",
     R"(rejected "tessary_platform_unsupported")"},
    {"tessary_pairing_view_open", R"({"request":{}})",
     "refused invalid args `request` for command `tessary_pairing_view_open`: missing key "
     "`connectionId`"},
    {"tessary_pairing_view_status", R"({"request":{}})",
     "refused invalid args `request` for command `tessary_pairing_view_status`: missing key "
     "`viewId`"},
    {"tessary_pairing_view_close", R"({"request":{}})",
     "refused invalid args `request` for command `tessary_pairing_view_close`: missing key "
     "`viewId`"},
    {"tessary_pairing_start", R"({"request":["v"]})", R"(rejected "tessary_platform_unsupported")"},
    {"tessary_pairing_confirm", R"({"request":{"viewId":"v"}})",
     R"(rejected "tessary_platform_unsupported")"},
    {"tessary_usb_local_start", R"({"connectionId":"c","avatarName":"a","fps":30})",
     R"(rejected "tessary_login_required")"},
    {"tessary_usb_local_status", "{}", R"(rejected "tessary_platform_unsupported")"},
    {"tessary_usb_local_input", R"({"connectionId":"c"})",
     R"(rejected "tessary_platform_unsupported")"},
    {"tessary_usb_local_jpeg", R"({"connectionId":"c","jpeg":[]})",
     R"(rejected "tessary_login_required")"},
    {"tessary_usb_local_audio_begin", R"({"connectionId":"c"})",
     R"(rejected "tessary_login_required")"},
    {"tessary_usb_local_pcm",
     R"({"connectionId":"c","responseId":"r","sampleOffset":18446744073709551615,"pcm":[0,1]})",
     R"(rejected "tessary_login_required")"},
    {"tessary_usb_local_mic_ready", R"({"connectionId":"c"})",
     R"(rejected "tessary_login_required")"},
    {"tessary_usb_local_mic_stop", R"({"connectionId":"c"})",
     R"(rejected "tessary_login_required")"},
    // Refused outside the preview build before the sign-in is looked at.
    {"tessary_usb_local_test_confirm", R"({"connectionId":"c","ticket":4294967295})",
     R"(rejected "tessary_media_permission_denied")"},
    {"tessary_usb_producer_report", R"({"connectionId":"c","ticket":0,"report":{}})",
     "refused invalid args `report` for command `tessary_usb_producer_report`: missing key "
     "`generation`"},
};

// The client's own registrations, but with the updater's channel on a loopback port reserved and
// closed again: update_check and update_install fail to connect whatever listens on the built-in
// origin of this machine.
client::AppBuilder refused_updater_builder() {
  // Starts from the full client registration, so every command in kCommands has its handler and
  // state; only the updater plugin is rebuilt below.
  client::AppBuilder builder = client::client_builder();
  client::UpdaterPlugin updater = client::build_updater_plugin();
  updater.origin = "https://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  builder.plugin(std::move(updater));
  return builder;
}

// Builds a fresh payload on each call, so the main and developer calls in the loop each get their
// own; a null json gives the three raw bytes "abc", anything else goes through json_payload.
Payload payload_of(const CommandCase& c) {
  if (c.json == nullptr) {
    return Payload(Bytes{'a', 'b', 'c'});
  }
  return json_payload(c.json);
}

// Runs the headless shell's loop for commands that take a step on the UI thread.
class RunningLoop {
 public:
  // The thread is started in the initializer list and runs the shell's loop until exit is asked;
  // shell_ is declared before thread_, so the reference is bound before the thread's lambda can
  // read it.
  explicit RunningLoop(platform::shell::HeadlessShell& shell)
      : shell_(shell), thread_([this] { shell_.run({}, {}); }) {}
  // Exit is requested before the join: join waits for run to return, so joining first would wait
  // on a loop that nobody has asked to stop.
  ~RunningLoop() {
    shell_.request_exit(0);
    thread_.join();
  }

 private:
  platform::shell::HeadlessShell& shell_;
  // Owned by this object and always joined in the destructor; a std::thread destroyed while still
  // joinable would end the program.
  std::thread thread_;
};

// Calls every row from both windows with the shell's loop running, then checks that the rows match
// the command table one to one and that no command left a file in the private data home.
TEST(Dispatch, EveryCommandFromBothWindows) {
  // The commands that keep files look into a private data home, never the user's.
  std::string data_home = (std::filesystem::temp_directory_path() / "dispatch-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place inside the string's own buffer, so data_home holds the
  // created folder's real name afterwards; a null return means no folder was made, and the ASSERT
  // stops the test there.
  ASSERT_NE(::mkdtemp(data_home.data()), nullptr);
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  // A set, so a name listed twice in kCommands counts once and makes the size comparison after the
  // loop fail.
  std::set<std::string> covered;
  // Uses the builder whose updater points at a closed port, which is what the update rows'
  // expected answers rely on.
  auto t = make_test_app(refused_updater_builder());
  // Declared after t, so it is destroyed first: the loop thread is stopped and joined while the
  // shell it references still exists.
  RunningLoop loop(*t.shell);
  for (const CommandCase& c : kCommands) {
    // Tags any failure inside this iteration with the command's name, since the two EXPECT_EQ
    // lines below look the same for every row.
    SCOPED_TRACE(c.name);
    covered.insert(c.name);
    EXPECT_EQ(describe(call(*t.app, "main", c.name, payload_of(c))), c.from_main);
    // runtime_capabilities is the developer window's only grant and answers exactly as for "main";
    // every other command is refused by name and window label before its arguments are read.
    const std::string from_developer =
        std::string(c.name) == "runtime_capabilities"
            ? kCapabilities
            : "refused command " + std::string(c.name) +
                  " is not allowed for the window labelled developer";
    EXPECT_EQ(describe(call(*t.app, "developer", c.name, payload_of(c))), from_developer);
  }
  // The table above is the whole command table.
  EXPECT_EQ(covered.size(), client::native_api::kCommandTable.size());
  // Checked before removal: rows such as auth_store_save are rejected and auth_store_clear finds
  // nothing, so an entry here would mean some command wrote into the data home.
  EXPECT_TRUE(std::filesystem::is_empty(data_home));
  // std::filesystem::remove deletes just this folder, which the check above expects to be empty.
  std::filesystem::remove(data_home);
  // Together with the count comparison above, this catches a table entry that has no row here and
  // names it in the failure message.
  for (const auto& info : client::native_api::kCommandTable) {
    EXPECT_TRUE(covered.contains(std::string(info.name))) << info.name;
  }
}

// Shows the order of the two refusals: a name not in the table is "not found" whatever the window,
// while a known name the window lacks is "not allowed" with that window's label.
TEST(Dispatch, NamesOutsideTheGrantsAreRefusedBeforeDispatch) {
  auto t = make_test_app();
  struct Case {
    const char* window;
    const char* command;
    std::string answer;
  };
  // Names are matched exactly: "Probe_bytes" differs only in case and "probe_bytes " only by a
  // trailing space, yet both are unknown. An empty label still yields the sentence, ending in a
  // bare space.
  const Case cases[] = {
      {"main", "platform_probe_report",
       "refused command platform_probe_report is not allowed for the window labelled main"},
      {"developer", "platform_probe_report",
       "refused command platform_probe_report is not allowed for the window labelled developer"},
      {"main", "event_emit",
       "refused command event_emit is not allowed for the window labelled main"},
      {"main", "Probe_bytes", "refused command Probe_bytes not found"},
      {"main", "probe_bytes ", "refused command probe_bytes  not found"},
      {"developer", "no_such_command", "refused command no_such_command not found"},
      {"character-output", "runtime_capabilities",
       "refused command runtime_capabilities is not allowed for the window labelled "
       "character-output"},
      {"", "probe_bytes", "refused command probe_bytes is not allowed for the window labelled "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    // Every call carries "{}" as its payload; the refusal comes before any argument is read, so
    // the payload plays no part.
    EXPECT_EQ(describe(call(*t.app, c.window, c.command, json_payload("{}"))), c.answer);
  }
}

// Arguments are read in their handler's order, and the first one that fails names the refusal;
// later problems in the same payload are never reported.
TEST(Dispatch, ArgumentsAreTakenInOrderAndRefusedWithTheirTexts) {
  auto t = make_test_app();
  struct Case {
    const char* command;
    const char* json;  // nullptr: a raw body
    std::string answer;
  };
  // The producer report row sends a ticket of -1, which is out of range, yet the refusal names the
  // missing connectionId, so connectionId is read before ticket.
  const Case cases[] = {
      // Missing keys, in the order the arguments are taken.
      {"avatar_frame_close", "{}",
       "refused command avatar_frame_close missing required key ownerId"},
      {"tessary_usb_producer_report", R"({"ticket":-1})",
       "refused command tessary_usb_producer_report missing required key connectionId"},
      {"voice_events_next", "{}", "refused command voice_events_next missing required key request"},
      {"update_install", "{}",
       "refused command update_install missing required key expectedVersion"},
      // A raw body where a value is expected.
      {"api_cancel", nullptr,
       "refused command api_cancel expected a value for key request but the IPC call used a bytes "
       "payload"},
      {"animation_pcm_cancel", nullptr,
       "refused command animation_pcm_cancel expected a value for key ownerId but the IPC call "
       "used a bytes payload"},
      // A JSON payload where a raw body is expected reaches the handler.
      {"probe_bytes", "{}", R"(rejected "probe_requires_bytes")"},
      {"probe_bytes", R"({"body":[1,2]})", R"(rejected "probe_requires_bytes")"},
      {"animation_pcm_push", "{}", R"(rejected "animation_pcm_requires_bytes")"},
      {"animation_pcm_push_pose", "[]", R"(rejected "animation_pcm_requires_bytes")"},
      {"animation_pcm_source_tail", "{}", R"(rejected "animation_pcm_requires_bytes")"},
      // Optional arguments: absent and null are both "not given".
      {"animation_pcm_start",
       R"({"inputRate":8000,"generationConfig":null,"initialHistory":null,"ownerId":null,"streamKind":null})",
       R"(rejected "animation_pcm_not_installed")"},
      {"tessary_usb_local_audio_begin",
       R"({"connectionId":"c","responseId":null,"cancelResponseId":"x"})",
       R"(rejected "tessary_login_required")"},
      // Arguments that are not JSON objects have no members.
      {"avatar_frame_close", R"(["o"])",
       "refused command avatar_frame_close missing required key ownerId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + (c.json ? c.json : "<bytes>"));
    // Non-null json is parsed as a JSON payload; null sends the raw bytes 1, 2, 3, which value
    // arguments refuse as a bytes payload.
    Payload p = c.json ? json_payload(c.json) : Payload(Bytes{1, 2, 3});
    EXPECT_EQ(describe(call(*t.app, "main", c.command, std::move(p))), c.answer);
  }
}

// A value present but of the wrong JSON type or outside its range gives the "invalid args" refusal
// naming the key; only the prefix is pinned, since the rest is the reader's own message.
TEST(Dispatch, ValuesOfTheWrongTypeOrRangeAreInvalidArguments) {
  auto t = make_test_app();
  struct Case {
    const char* command;
    const char* json;
    const char* key;
  };
  // Each bound sits one past a value accepted in kCommands: ticket 4294967296 against 4294967295,
  // sampleOffset 18446744073709551616 against 18446744073709551615, fps 65536 against 30. A jpeg
  // element of 256 does not fit a byte, and a base64 string is not an array.
  const Case cases[] = {
      {"tessary_usb_producer_report", R"({"connectionId":"c","ticket":4294967296,"report":{}})",
       "ticket"},
      {"tessary_usb_producer_report", R"({"connectionId":"c","ticket":-1,"report":{}})", "ticket"},
      {"tessary_usb_producer_report", R"({"connectionId":"c","ticket":1.5,"report":{}})", "ticket"},
      {"tessary_usb_producer_report", R"({"connectionId":7,"ticket":"x","report":{}})",
       "connectionId"},
      {"tessary_usb_local_start", R"({"connectionId":"c","avatarName":"a","fps":65536})", "fps"},
      {"tessary_usb_local_pcm",
       R"({"connectionId":"c","responseId":"r","sampleOffset":18446744073709551616,"pcm":[]})",
       "sampleOffset"},
      {"tessary_usb_local_jpeg", R"({"connectionId":"c","jpeg":[0,256]})", "jpeg"},
      {"tessary_usb_local_jpeg", R"({"connectionId":"c","jpeg":"/9j/"})", "jpeg"},
      {"avatar_renderer_probe_open", R"({"protectActivity":1})", "protectActivity"},
      {"avatar_frame_close", R"({"ownerId":null})", "ownerId"},
      {"animation_pcm_start", R"({"inputRate":-8000})", "inputRate"},
      {"animation_pcm_start", R"({"inputRate":8000,"ownerId":"1"})", "ownerId"},
      {"animation_pcm_cancel", R"({"ownerId":1e3})", "ownerId"},
      {"animation_pcm_start", R"({"inputRate":8000,"generationConfig":[4,4,1,2]})",
       "generationConfig"},
      {"animation_pcm_start",
       R"({"inputRate":8000,"generationConfig":{"bodySteps":4,"faceSteps":4,"bodyStyle":1,"faceStyle":2,"seed":2147483648}})",
       "generationConfig"},
      {"animation_pcm_start",
       R"({"inputRate":8000,"generationConfig":{"bodySteps":4,"faceSteps":4,"bodyStyle":1.5,"faceStyle":2,"seed":0}})",
       "generationConfig"},
      {"animation_pcm_start",
       R"({"inputRate":8000,"generationConfig":{"bodySteps":4,"faceSteps":4,"bodyStyle":1,"faceStyle":2,"seed":0,"x":1}})",
       "generationConfig"},
      {"animation_pcm_start", R"({"inputRate":8000,"initialHistory":{"source":[],"face":"x"}})",
       "initialHistory"},
      {"animation_pcm_start", R"({"inputRate":8000,"initialHistory":[[1],[2],[3]]})",
       "initialHistory"},
      {"animation_pcm_start", R"({"inputRate":8000,"streamKind":"replay"})", "streamKind"},
      {"tessary_usb_local_audio_begin", R"({"connectionId":"c","responseId":5})", "responseId"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string answer = describe(call(*t.app, "main", c.command, json_payload(c.json)));
    // E.g. key "ticket" with tessary_usb_producer_report gives "refused invalid args `ticket` for
    // command `tessary_usb_producer_report`: ".
    const std::string prefix =
        "refused invalid args `" + std::string(c.key) + "` for command `" + c.command + "`: ";
    EXPECT_TRUE(answer.starts_with(prefix)) << answer;
    // The refusal must carry text after the prefix: the reader's explanation of why the value
    // failed.
    EXPECT_GT(answer.size(), prefix.size()) << "the reader's message is missing";
  }
}

// Handlers that need managed state the builder never registered are refused with the state type's
// name, but only after their arguments have been read.
TEST(Dispatch, UnregisteredStateIsRefusedNamingKeyAndCommand) {
  // An application whose builder registered nothing but the dispatcher.
  client::AppBuilder bare;
  // Only the dispatcher is registered, so no plugin or managed state exists for any handler to
  // draw on.
  bare.invoke_handler(client::native_api::dispatch_command);
  auto t = make_test_app(std::move(bare), /*setup=*/false);
  EXPECT_EQ(
      describe(call(*t.app, "main", "avatar_frame_close", json_payload(R"({"ownerId":"o"})"))),
      "refused command avatar_frame_close takes state from the managed state FrameState, "
      "which is not registered");
  // tessary_usb_connect's one argument is present, so the refusal reaches its state and names
  // TessaryUsbManager.
  EXPECT_EQ(
      describe(call(*t.app, "main", "tessary_usb_connect", json_payload(R"({"candidateId":"c"})"))),
      "refused command tessary_usb_connect takes state from the managed state "
      "TessaryUsbManager, which is not registered");
  // Arguments before the state are still taken first.
  EXPECT_EQ(describe(call(*t.app, "main", "avatar_frame_close", json_payload("{}"))),
            "refused command avatar_frame_close missing required key ownerId");
}

// A name outside the table is not answered by the dispatcher: it returns false, never calls the
// responder, and leaves the call as it was, so the shell can still deal with it.
TEST(Dispatch, UnknownNamesAreLeftToTheShell) {
  auto t = make_test_app();
  bool answered = false;
  platform::shell::Call c;
  c.window = "main";
  // One letter away from probe_bytes, so the lookup has to reject a near miss.
  c.command = "probe_bytez";
  c.payload = json_payload("{}");
  c.responder = platform::shell::Responder([&](client_test::Reply) { answered = true; });
  EXPECT_FALSE(client::native_api::dispatch_command(*t.app, c));
  EXPECT_FALSE(answered);
  EXPECT_FALSE(c.responder.answered());
  // The command text is unchanged after dispatch.
  EXPECT_EQ(c.command, "probe_bytez");
}

// A synchronous command answers through its responder before dispatch_command returns and leaves
// the app's runtime unstarted; the first asynchronous command is what starts it.
TEST(Dispatch, SynchronousCommandsAnswerBeforeReturningAndStartNoRuntime) {
  auto t = make_test_app(refused_updater_builder());
  EXPECT_FALSE(t.app->runtime_started());
  std::string answer;
  platform::shell::Call c;
  c.window = "main";
  c.command = "probe_bytes";
  // 65536 bytes, the largest body probe_bytes echoes, so this also shows the limit is inclusive.
  c.payload = Payload(Bytes(65536, 0x5a));
  c.responder = platform::shell::Responder([&](client_test::Reply r) { answer = describe(r); });
  // The answer has already been captured when this returns, since the responder ran inside the
  // dispatch.
  EXPECT_TRUE(client::native_api::dispatch_command(*t.app, c));
  EXPECT_EQ(answer, "bytes 65536");
  EXPECT_FALSE(t.app->runtime_started());
  // An asynchronous command is what starts the runtime.
  EXPECT_EQ(describe(call(*t.app, "main", "update_check", json_payload("{}"))),
            R"(rejected {"code":"updater_check_failed"})");
  // update_check is refused here, yet the runtime has still been started by it.
  EXPECT_TRUE(t.app->runtime_started());
}

// Taking the stop request reads and clears the flag: the first call reports true, the next finds
// it already cleared and reports false.
TEST(Dispatch, BackgroundStopRequestIsReportedOnce) {
  auto t = make_test_app();
  // Sets the flag directly in the managed state, with no command involved.
  t.app->state<client::BackgroundState>()->stop_requested.store(true);
  EXPECT_EQ(describe(call(*t.app, "main", "avatar_background_take_stop", json_payload("{}"))),
            "value true");
  EXPECT_EQ(describe(call(*t.app, "main", "avatar_background_take_stop", json_payload("{}"))),
            "value false");
}

// Covers the limit's three cases: a full 65536-byte body echoed byte for byte, an empty body
// echoed as zero bytes, and 65537 bytes refused as too large.
TEST(Dispatch, ProbeBytesLimits) {
  auto t = make_test_app();
  Bytes body(65536);
  for (std::size_t i = 0; i < body.size(); ++i) {
    // The byte depends on its position, e.g. i = 0x0102 gives 0x0102 ^ 0x01 = 0x0103, stored as
    // 0x03, so a reordered, shifted or shortened echo would not compare equal.
    body[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  }
  auto echo = call(*t.app, "main", "probe_bytes", Payload(body));
  // ASSERT, so the byte comparison below is skipped when the reply is not a bytes reply at all.
  ASSERT_EQ(echo.kind, client_test::Reply::Kind::bytes);
  EXPECT_EQ(echo.bytes, body);
  EXPECT_EQ(describe(call(*t.app, "main", "probe_bytes", Payload(Bytes{}))), "bytes 0");
  EXPECT_EQ(describe(call(*t.app, "main", "probe_bytes", Payload(Bytes(65537)))),
            R"(rejected "probe_too_large")");
}

}  // namespace
