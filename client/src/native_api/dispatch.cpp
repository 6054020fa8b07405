// The dispatcher: for each command, its arguments in order, where it runs and its handler.
#include "native_api/dispatch.h"

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "animation_fixture/fixture_run.h"
#include "animation_fixture/manifest_store.h"
#include "animation_pcm/pcm_commands.h"
#include "animation_pcm/pcm_port.h"
#include "animation_pcm/source_tail.h"
#include "api/auth/auth_fetch.h"
#include "api/auth/auth_install.h"
#include "api/business/api_request.h"
#include "api/native_services.h"
#include "api/text_events/text_pull.h"
#include "api/text_events/text_records.h"
#include "api/voice_events/voice_commands.h"
#include "api/voice_events/voice_pull.h"
#include "api/voice_events/voice_records.h"
#include "avatar_assets/avatar_assets.h"
#include "avatar_assets/avatar_commands.h"
#include "avatar_backend_api/backend_commands.h"
#include "avatar_runtime/avatar_frame_next.h"
#include "avatar_runtime/backend_state.h"
#include "avatar_runtime/background_state.h"
#include "avatar_runtime/frame_state.h"
#include "avatar_runtime/probe_state.h"
#include "credentials/token_store_commands.h"
#include "dev_window/dev_window_open.h"
#include "native_api/command_args.h"
#include "native_api/command_table.h"
#include "native_api/runtime_capabilities.h"
#include "native_api/wrappers/sync_wrappers.h"
#include "recorded_audio/recorded_fixtures.h"
#include "tessary_api/tessary_local.h"
#include "tessary_api/tessary_pairing_commands.h"
#include "tessary_api/tessary_usb_commands.h"
#include "tessary_api/tessary_usb_manager.h"
#include "updater/update_commands.h"

namespace client::native_api {

namespace {

using common::Code;
using common::JsonValue;

// ---- where a command runs ----

template <class Handler, class... Specs>
void answer_now(App& app, Invocation& call, const Handler& handler, const Specs&... specs) {
  // The source reads from both the app and this call. Specs are consumed in the order given, and
  // std::apply passes the resulting tuple positionally, so that order must match the handler's
  // parameter order.
  ArgSource source{app, call};
  auto args = take_args(source, specs...);
  // If any argument cannot be taken, the handler never runs and the call is refused with that
  // error. Either way the responder is used exactly once before answer_now returns.
  if (!args) {
    call.responder.respond(Reply::refused(std::move(args.error())));
    return;
  }
  // The argument tuple is moved into the handler, so handlers may take arguments by value. The
  // Reply they return is sent on this thread before the dispatcher returns.
  call.responder.respond(std::apply(handler, std::move(*args)));
}

// Runs after dispatch_command has returned and the caller's locals are gone. So it holds the
// Invocation through a shared pointer and owns its own copies of the handler and the specs.
template <class Handler, class... Specs>
kit::Task<Reply> task_body(App& app, std::shared_ptr<Invocation> call, Handler handler,
                           std::tuple<Specs...> specs) {
  ArgSource source{app, *call};
  // Arguments are taken here, inside the task, so a bad or missing argument surfaces as a refused
  // Reply from the task rather than an error before it starts.
  auto args = std::apply([&](const Specs&... s) { return take_args(source, s...); }, specs);
  if (!args) {
    co_return Reply::refused(std::move(args.error()));
  }
  using Result = decltype(std::apply(handler, std::move(*args)));
  // A handler may be a coroutine returning kit::Task<Reply> or a plain function returning a Reply.
  // The decltype above is unevaluated, so nothing is moved until the chosen branch calls the
  // handler once.
  if constexpr (std::is_same_v<Result, kit::Task<Reply>>) {
    co_return co_await std::apply(handler, std::move(*args));
  } else {
    co_return std::apply(handler, std::move(*args));
  }
}

// The call is answered when the task ends; its arguments are taken inside the task.
template <class Handler, class... Specs>
void start_task(App& app, Invocation& call, Handler handler, Specs... specs) {
  // The caller's Invocation is moved out here, leaving the original moved-from. The task and the
  // completion callback each hold this shared copy, keeping it alive until both have finished.
  auto shared = std::make_shared<Invocation>(std::move(call));
  // Specs are copied into a tuple because many are temporaries, such as the arg::Json{...} values
  // built in the switch below, which would not live until the task runs.
  app.runtime().spawn(
      task_body(app, shared, std::move(handler), std::tuple<Specs...>(specs...)),
      [shared](kit::Expected<Reply, kit::TaskError> result) {
        // A finished task answers with its own Reply, which may already be a refusal for bad
        // arguments. A kit::TaskError instead yields a refusal built from the command name, so the
        // call is answered on both outcomes.
        if (result) {
          shared->responder.respond(std::move(*result));
        } else {
          shared->responder.respond(Reply::refused(task_failed_text(shared->command)));
        }
      });
}

// ---- argument sources ----

constexpr arg::AppHandle kApp;
// kWindow yields a CallingWindow, as frame_next's parameter shows; the local device adapters below
// pass on only its label.
constexpr arg::Window kWindow;
// kBody yields the raw request body as std::optional<Bytes>, as probe_bytes' parameter shows.
constexpr arg::RawBody kBody;
// Each State spec carries two strings and a type. kServicesState, kAuth and kServices all yield
// NativeServices, and kUsbState and kUsb both yield TessaryUsbManager, differing only in their
// first string. The constant a case names decides which string is used.
constexpr arg::State<PcmPort> kPcmPort{"state", "PcmPort"};
constexpr arg::State<NativeServices> kServicesState{"state", "NativeServices"};
constexpr arg::State<NativeServices> kAuth{"auth", "NativeServices"};
constexpr arg::State<NativeServices> kServices{"services", "NativeServices"};
constexpr arg::State<AvatarAssets> kAvatarAssets{"service", "AvatarAssets"};
constexpr arg::State<FrameState> kFrameState{"state", "FrameState"};
constexpr arg::State<ProbeState> kProbeState{"state", "ProbeState"};
constexpr arg::State<BackendState> kBackendState{"state", "BackendState"};
constexpr arg::State<BackgroundState> kBackgroundState{"state", "BackgroundState"};
constexpr arg::State<TessaryUsbManager> kUsbState{"state", "TessaryUsbManager"};
constexpr arg::State<TessaryUsbManager> kUsb{"usb", "TessaryUsbManager"};

// ---- handlers answered here ----

template <class T>
T&& label_of(T&& arg) {
  // Any argument that is not an rvalue CallingWindow passes through unchanged, keeping its value
  // category.
  return std::forward<T>(arg);
}
// For an rvalue CallingWindow this non-template overload beats the template on an exact tie, while
// an lvalue window still goes through the template untouched. task_body applies handlers to a
// moved tuple, so windows arrive as rvalues and become labels.
std::string label_of(CallingWindow&& window) {
  return std::move(window.label);
}

// A local device command takes the calling window's label in place of the window.
template <class F>
auto with_label(F f) {
  // The lambda keeps its own copy of f and maps every argument through label_of. The wrapped
  // handler therefore receives a std::string where the spec list has kWindow, and all other
  // arguments keep their position.
  return [f](auto&&... args) { return f(label_of(std::forward<decltype(args)>(args))...); };
}

// This handler needs the app identifier as well as the window label, which with_label cannot
// supply. It takes the App pointer from kApp and copies the identifier into an owned std::string
// for the task.
kit::Task<Reply> local_test_confirm(App* app, std::string connection_id, std::uint32_t ticket,
                                    CallingWindow window, std::shared_ptr<TessaryUsbManager> usb,
                                    std::shared_ptr<NativeServices> auth) {
  return tessary::tessary_usb_local_test_confirm(std::move(connection_id), ticket,
                                                 std::move(window.label),
                                                 std::string(app->identifier()), std::move(usb),
                                                 std::move(auth));
}

// Capabilities are derived from the app identifier alone and serialized into a value reply.
Reply runtime_capabilities(App* app) {
  return Reply::value(serialize_runtime_capabilities(runtime_capabilities_for(app->identifier())));
}

// Adapter that passes avatar_frame_next the window's label rather than the whole CallingWindow;
// the other arguments keep their order.
kit::Task<Reply> frame_next(std::string owner_id, std::uint32_t after_sequence,
                            CallingWindow window, std::shared_ptr<FrameState> state) {
  return avatar::avatar_frame_next(std::move(owner_id), after_sequence, std::move(window.label),
                                   std::move(state));
}

// The optional body, present or not, goes to check_probe_bytes, and any error code it returns
// becomes a rejected reply. On success the checked bytes go back through Reply::raw rather than
// Reply::value.
Reply probe_bytes(std::optional<Bytes> body) {
  auto echo = check_probe_bytes(std::move(body));
  if (!echo) {
    return reject_code(echo.error());
  }
  return Reply::raw(std::move(*echo));
}

}  // namespace

// Returns false only when match_command finds no CommandId for the name, leaving call untouched
// for the caller to route elsewhere. Otherwise it returns true once the call has been answered
// through answer_now or handed to start_task, and in the second case call is left moved-from.
bool dispatch_command(App& app, Invocation& call) {
  const std::optional<CommandId> id = match_command(call.command);
  if (!id) {
    return false;
  }
  using C = CommandId;
  Invocation& c = call;
  // The switch names each of the 82 CommandId values and has no default, so every matched name
  // reaches exactly one answer_now or start_task call.
  switch (*id) {
    // Subsystem 1.
    case C::runtime_capabilities:
      answer_now(app, c, runtime_capabilities, kApp);
      break;
    case C::probe_bytes:
      answer_now(app, c, probe_bytes, kBody);
      break;
    case C::dev_window_open:
      start_task(app, c, dev_window_open, kApp);
      break;
    case C::update_check:
      start_task(app, c, updater::update_check, kApp);
      break;
    case C::update_install:
      // update_install requires a JSON field expectedVersion. If it is missing or unreadable, the
      // task refuses the call before update_install runs.
      start_task(app, c, updater::update_install, kApp, arg::Json<std::string>{"expectedVersion"});
      break;

    // Subsystem 3.
    case C::animation_pcm_start:
      // Only inputRate is required here; the four OptionalJson fields may be absent. The handler
      // receives app, PCM port, inputRate, generationConfig, initialHistory, ownerId and
      // streamKind in that order.
      start_task(
          app, c, animation::animation_pcm_start, kApp, kPcmPort,
          arg::Json<std::uint32_t>{"inputRate"}, arg::OptionalJson<JsonValue>{"generationConfig"},
          arg::OptionalJson<JsonValue>{"initialHistory"},
          arg::OptionalJson<std::uint64_t>{"ownerId"}, arg::OptionalJson<JsonValue>{"streamKind"});
      break;
    case C::animation_pcm_push:
      // The push commands and source_tail take the raw body instead of JSON fields, together with
      // the shared PcmPort state.
      start_task(app, c, animation::animation_pcm_push, kPcmPort, kBody);
      break;
    case C::animation_pcm_finish:
      start_task(app, c, animation::animation_pcm_finish, kPcmPort);
      break;
    case C::animation_pcm_push_pose:
      start_task(app, c, animation::animation_pcm_push_pose, kPcmPort, kBody);
      break;
    case C::animation_pcm_finish_pose:
      start_task(app, c, animation::animation_pcm_finish_pose, kPcmPort);
      break;
    case C::animation_pcm_drain_pose:
      start_task(app, c, animation::animation_pcm_drain_pose, kPcmPort,
                 arg::Json<std::uint64_t>{"ownerId"});
      break;
    case C::animation_pcm_cancel:
      // Unlike drain_pose, cancel accepts a missing ownerId.
      start_task(app, c, animation::animation_pcm_cancel, kPcmPort,
                 arg::OptionalJson<std::uint64_t>{"ownerId"});
      break;
    case C::animation_pcm_source_tail:
      start_task(app, c, animation::animation_pcm_source_tail, kPcmPort, kBody);
      break;
    case C::animation_fixture_run:
      // The fixture, replay, recorded and manifest commands need only the app handle.
      start_task(app, c, animation::animation_fixture_run, kApp);
      break;
    case C::animation_replay_run:
      start_task(app, c, animation::animation_replay_run, kApp);
      break;
    case C::recorded_audio_read:
      start_task(app, c, animation::recorded_audio_read, kApp);
      break;
    case C::recorded_history_read:
      start_task(app, c, animation::recorded_history_read, kApp);
      break;
    case C::animation_manifest_capture:
      start_task(app, c, animation::animation_manifest_capture, kApp);
      break;

    // Subsystem 5.
    case C::auth_begin:
      // auth_begin and auth_invalidate answer synchronously through wrappers. Of the other
      // commands in this group only api_cancel does too; the rest run as tasks.
      answer_now(app, c, wrappers::auth_begin, kServicesState);
      break;
    case C::auth_invalidate:
      answer_now(app, c, wrappers::auth_invalidate, kServicesState);
      break;
    case C::auth_install:
      start_task(app, c, auth::auth_install, arg::Json<auth::AuthInstallRequest>{"request"},
                 kServicesState);
      break;
    case C::auth_fetch:
      start_task(app, c, auth::auth_fetch, arg::Json<auth::AuthHttpRequest>{"request"},
                 kServicesState);
      break;
    case C::auth_cancel:
      start_task(app, c, wrappers::auth_cancel, arg::Json<auth::AuthCancelRequest>{"request"},
                 kServicesState);
      break;
    case C::auth_store_load:
      start_task(app, c, credentials::auth_store_load, kApp, kServicesState);
      break;
    case C::auth_store_clear:
      start_task(app, c, credentials::auth_store_clear, kApp, kServicesState);
      break;
    case C::auth_store_save:
      // The JSON request comes before kApp here, matching auth_store_save's parameter order,
      // whereas load and clear start with kApp.
      start_task(app, c, credentials::auth_store_save, arg::Json<credentials::StoreSave>{"request"},
                 kApp, kServicesState);
      break;
    case C::api_request:
      start_task(app, c, api::api_request, arg::Json<api::ApiRequest>{"request"}, kServicesState);
      break;
    case C::api_cancel:
      answer_now(app, c, wrappers::api_cancel, arg::Json<api::ApiCancel>{"request"},
                 kServicesState);
      break;

    // Subsystem 6.
    case C::voice_events_open:
      // Opening and closing the voice and text event streams answer at once, while the commands
      // used on an open stream run as tasks. wrappers::with_app is called with app here, before
      // any argument is taken.
      answer_now(app, c, wrappers::with_app(app, wrappers::voice_events_open),
                 arg::Json<voice_events::VoiceEventsOpenRequest>{"request"}, kServicesState);
      break;
    case C::voice_events_close:
      answer_now(app, c, wrappers::voice_events_close, arg::Json<avatar::RequestKey>{"request"},
                 kServicesState);
      break;
    case C::voice_events_ready:
      start_task(app, c, voice_events::voice_events_ready,
                 arg::Json<avatar::RequestKey>{"request"}, kServicesState);
      break;
    case C::voice_events_next:
      start_task(app, c, voice_events::voice_events_next, arg::Json<avatar::RequestKey>{"request"},
                 kServicesState);
      break;
    case C::voice_events_interrupt:
      start_task(app, c, voice_events::voice_events_interrupt,
                 arg::Json<avatar::RequestKey>{"request"}, kServicesState);
      break;
    case C::voice_events_text:
      start_task(app, c, voice_events::voice_events_text,
                 arg::Json<voice_events::TextTurn>{"request"}, kServicesState);
      break;
    case C::voice_events_mic:
      start_task(app, c, voice_events::voice_events_mic,
                 arg::Json<voice_events::MicFrame>{"request"}, kServicesState);
      break;
    case C::voice_events_mic_end:
      start_task(app, c, voice_events::voice_events_mic_end,
                 arg::Json<voice_events::MicEnd>{"request"}, kServicesState);
      break;
    case C::text_events_open:
      answer_now(app, c, wrappers::with_app(app, wrappers::text_events_open),
                 arg::Json<text_events::TextEventsOpenRequest>{"request"}, kServicesState);
      break;
    case C::text_events_close:
      answer_now(app, c, wrappers::text_events_close, arg::Json<avatar::RequestKey>{"request"},
                 kServicesState);
      break;
    case C::text_events_next:
      start_task(app, c, text_events::text_events_next, arg::Json<avatar::RequestKey>{"request"},
                 kServicesState);
      break;
    case C::text_events_ack:
      start_task(app, c, text_events::text_events_ack, arg::Json<text_events::Ack>{"request"},
                 kServicesState);
      break;

    // Subsystem 7.
    case C::avatar_catalog:
      start_task(app, c, avatar::avatar_catalog, kAvatarAssets,
                 arg::Json<avatar::CatalogRequest>{"request"});
      break;
    case C::avatar_read:
      start_task(app, c, avatar::avatar_read, kAvatarAssets,
                 arg::Json<avatar::ReadRequest>{"request"});
      break;
    case C::avatar_frame_open:
      // avatar_frame_open reads its NativeServices through kAuth, not kServicesState.
      answer_now(app, c, wrappers::avatar_frame_open, kWindow, kFrameState, kAuth);
      break;
    case C::avatar_frame_next:
      // Goes through the frame_next adapter with ownerId and afterSequence from JSON; the window
      // is reduced to its label.
      start_task(app, c, frame_next, arg::Json<std::string>{"ownerId"},
                 arg::Json<std::uint32_t>{"afterSequence"}, kWindow, kFrameState);
      break;
    case C::avatar_frame_close:
      answer_now(app, c, wrappers::avatar_frame_close, arg::Json<std::string>{"ownerId"}, kWindow,
                 kFrameState);
      break;
    case C::avatar_renderer_probe_open:
      // The renderer probe commands all answer synchronously. Open takes a protectActivity flag
      // and kAuth, while the others identify the probe by its JSON probeId.
      answer_now(app, c, wrappers::with_app(app, wrappers::avatar_renderer_probe_open),
                 arg::Json<bool>{"protectActivity"}, kWindow, kProbeState, kAuth);
      break;
    case C::avatar_renderer_probe_hide:
      answer_now(app, c, wrappers::with_app(app, wrappers::avatar_renderer_probe_hide),
                 arg::Json<std::string>{"probeId"}, kWindow, kProbeState);
      break;
    case C::avatar_renderer_probe_close:
      answer_now(app, c, wrappers::with_app(app, wrappers::avatar_renderer_probe_close),
                 arg::Json<std::string>{"probeId"}, kWindow, kProbeState);
      break;
    case C::avatar_renderer_probe_image:
      // The frame number and jpeg bytes are required JSON fields alongside probeId.
      answer_now(app, c, wrappers::with_app(app, wrappers::avatar_renderer_probe_image),
                 arg::Json<std::string>{"probeId"}, arg::Json<std::uint64_t>{"frame"},
                 arg::Json<Bytes>{"jpeg"}, kWindow, kProbeState);
      break;
    case C::avatar_renderer_probe_report:
      answer_now(app, c, wrappers::with_app(app, wrappers::avatar_renderer_probe_report),
                 arg::Json<std::string>{"probeId"}, arg::Json<avatar::ProbeReport>{"report"},
                 kWindow, kProbeState);
      break;
    case C::avatar_background_hide:
      // background_hide and background_restore read BackendState, while background_take_stop reads
      // BackgroundState.
      answer_now(app, c, wrappers::avatar_background_hide, kApp, kBackendState);
      break;
    case C::avatar_background_restore:
      answer_now(app, c, wrappers::avatar_background_restore, kApp, kBackendState);
      break;
    case C::avatar_background_take_stop:
      answer_now(app, c, wrappers::avatar_background_take_stop, kBackgroundState);
      break;
    case C::avatar_backend_open:
      // All backend commands run as tasks. Those that reach services read kServices, and
      // usb_attach and voice_status also take kUsb.
      start_task(app, c, avatar::avatar_backend_open, kApp, kServices, kBackendState,
                 arg::Json<avatar::OpenRequest>{"request"});
      break;
    case C::avatar_backend_status:
      start_task(app, c, avatar::avatar_backend_status, kServices, kBackendState,
                 arg::Json<avatar::Reference>{"request"});
      break;
    case C::avatar_backend_jpeg:
      start_task(app, c, avatar::avatar_backend_jpeg, kServices, kBackendState,
                 arg::Json<avatar::Reference>{"request"});
      break;
    case C::avatar_backend_close:
      start_task(app, c, avatar::avatar_backend_close, kBackendState,
                 arg::Json<avatar::Reference>{"request"});
      break;
    case C::avatar_backend_usb_attach:
      start_task(app, c, avatar::avatar_backend_usb_attach, kServices, kBackendState, kUsb,
                 arg::Json<avatar::Attach>{"request"});
      break;
    case C::avatar_backend_usb_detach:
      start_task(app, c, avatar::avatar_backend_usb_detach, kBackendState,
                 arg::Json<avatar::Reference>{"request"});
      break;
    case C::avatar_backend_microphone:
      start_task(app, c, avatar::avatar_backend_microphone, kServices, kBackendState,
                 arg::Json<avatar::Mic>{"request"});
      break;
    case C::avatar_backend_voice_attach:
      start_task(app, c, avatar::avatar_backend_voice_attach, kServices, kBackendState,
                 arg::Json<avatar::Request>{"request"});
      break;
    case C::avatar_backend_voice_status:
      start_task(app, c, avatar::avatar_backend_voice_status, kServices, kBackendState, kUsb,
                 arg::Json<avatar::Request>{"request"});
      break;
    case C::avatar_backend_voice_detach:
      start_task(app, c, avatar::avatar_backend_voice_detach, kBackendState,
                 arg::Json<avatar::Request>{"request"});
      break;

    // Subsystem 8.
    case C::tessary_usb_status:
      // The USB status read answers at once; scan, connect and disconnect run as tasks.
      answer_now(app, c, wrappers::tessary_usb_status, kUsbState);
      break;
    case C::tessary_usb_scan:
      start_task(app, c, tessary::tessary_usb_scan, kUsbState);
      break;
    case C::tessary_usb_connect:
      start_task(app, c, tessary::tessary_usb_connect, arg::Json<std::string>{"candidateId"},
                 kUsbState, kAuth);
      break;
    case C::tessary_usb_disconnect:
      start_task(app, c, tessary::tessary_usb_disconnect, arg::Json<std::string>{"connectionId"},
                 kUsbState);
      break;
    case C::tessary_pairing_view_open:
      // pairing_view_open and pairing_view_status answer through wrappers with the full window.
      // Close, start and confirm instead run as tasks through with_label, so their handlers get
      // the label string.
      answer_now(app, c, wrappers::tessary_pairing_view_open,
                 arg::Json<tessary::ViewOpen>{"request"}, kWindow, kUsbState, kAuth);
      break;
    case C::tessary_pairing_view_status:
      answer_now(app, c, wrappers::tessary_pairing_view_status,
                 arg::Json<tessary::ViewKey>{"request"}, kWindow, kUsbState);
      break;
    case C::tessary_pairing_view_close:
      start_task(app, c, with_label(tessary::tessary_pairing_view_close),
                 arg::Json<tessary::ViewKey>{"request"}, kWindow, kUsbState);
      break;
    case C::tessary_pairing_start:
      start_task(app, c, with_label(tessary::tessary_pairing_start),
                 arg::Json<tessary::ViewKey>{"request"}, kWindow, kUsbState);
      break;
    case C::tessary_pairing_confirm:
      start_task(app, c, with_label(tessary::tessary_pairing_confirm),
                 arg::Json<tessary::ViewKey>{"request"}, kWindow, kUsbState);
      break;
    case C::tessary_usb_local_start:
      // fps is read as std::uint16_t. The handler receives connectionId, avatarName, fps, window
      // label, USB manager and auth in that order.
      start_task(app, c, with_label(tessary::tessary_usb_local_start),
                 arg::Json<std::string>{"connectionId"}, arg::Json<std::string>{"avatarName"},
                 arg::Json<std::uint16_t>{"fps"}, kWindow, kUsbState, kAuth);
      break;
    case C::tessary_usb_local_status:
      answer_now(app, c, wrappers::tessary_usb_local_status, kWindow, kUsbState);
      break;
    case C::tessary_usb_local_input:
      answer_now(app, c, wrappers::tessary_usb_local_input, arg::Json<std::string>{"connectionId"},
                 kWindow, kUsbState);
      break;
    case C::tessary_usb_local_jpeg:
      start_task(app, c, with_label(tessary::tessary_usb_local_jpeg),
                 arg::Json<std::string>{"connectionId"}, arg::Json<Bytes>{"jpeg"}, kWindow,
                 kUsbState, kAuth);
      break;
    case C::tessary_usb_local_audio_begin:
      // responseId and cancelResponseId may be absent here, whereas local_pcm requires responseId.
      start_task(app, c, with_label(tessary::tessary_usb_local_audio_begin),
                 arg::Json<std::string>{"connectionId"},
                 arg::OptionalJson<std::string>{"responseId"},
                 arg::OptionalJson<std::string>{"cancelResponseId"}, kWindow, kUsbState, kAuth);
      break;
    case C::tessary_usb_local_pcm:
      start_task(app, c, with_label(tessary::tessary_usb_local_pcm),
                 arg::Json<std::string>{"connectionId"}, arg::Json<std::string>{"responseId"},
                 arg::Json<std::uint64_t>{"sampleOffset"}, arg::Json<Bytes>{"pcm"}, kWindow,
                 kUsbState, kAuth);
      break;
    case C::tessary_usb_local_mic_ready:
      start_task(app, c, with_label(tessary::tessary_usb_local_mic_ready),
                 arg::Json<std::string>{"connectionId"}, kWindow, kUsbState, kAuth);
      break;
    case C::tessary_usb_local_mic_stop:
      start_task(app, c, with_label(tessary::tessary_usb_local_mic_stop),
                 arg::Json<std::string>{"connectionId"}, kWindow, kUsbState, kAuth);
      break;
    case C::tessary_usb_local_test_confirm:
      // Uses local_test_confirm instead of with_label because the handler also needs the app
      // identifier. kApp comes first to match that adapter's App pointer parameter.
      start_task(app, c, local_test_confirm, kApp, arg::Json<std::string>{"connectionId"},
                 arg::Json<std::uint32_t>{"ticket"}, kWindow, kUsbState, kAuth);
      break;
    case C::tessary_usb_producer_report:
      // producer_report answers synchronously, unlike test_confirm, even though both take
      // connectionId and ticket.
      answer_now(app, c, wrappers::with_app(app, wrappers::tessary_usb_producer_report),
                 arg::Json<std::string>{"connectionId"}, arg::Json<std::uint32_t>{"ticket"},
                 arg::Json<tessary::ProducerReport>{"report"}, kWindow, kUsbState, kAuth);
      break;
  }
  // Reached for every matched command; true means the call was consumed here, not that the command
  // succeeded.
  return true;
}

}  // namespace client::native_api
