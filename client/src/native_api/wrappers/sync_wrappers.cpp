// The synchronous command wrappers over the neighbouring services.
#include "native_api/wrappers/sync_wrappers.h"

#include "avatar_runtime/background_output.h"

namespace client::native_api {

// Each read_arg overload below is chosen by its ArgType tag and hands the whole value to its
// record's own reader. The key parameter is unnamed and unused, so any error is exactly what that
// reader reports.
common::Expected<api::ApiCancel, common::JsonError> read_arg(const common::JsonValue& v,
                                                             std::string_view,
                                                             ArgType<api::ApiCancel>) {
  return api::read_api_cancel(v);
}

common::Expected<auth::AuthCancelRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view, ArgType<auth::AuthCancelRequest>) {
  return auth::read_auth_cancel_request(v);
}

// The fetch request is read by parse_auth_fetch_request, not a read_ function. Its JsonError still
// comes back unchanged.
common::Expected<auth::AuthHttpRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view, ArgType<auth::AuthHttpRequest>) {
  return auth::parse_auth_fetch_request(v);
}

common::Expected<auth::AuthInstallRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view, ArgType<auth::AuthInstallRequest>) {
  return auth::read_auth_install_request(v);
}

common::Expected<credentials::StoreSave, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view, ArgType<credentials::StoreSave>) {
  return credentials::read_store_save(v);
}

// The close commands of both event streams, voice_events_close and text_events_close below, take
// this record.
common::Expected<avatar::RequestKey, common::JsonError> read_arg(const common::JsonValue& v,
                                                                 std::string_view,
                                                                 ArgType<avatar::RequestKey>) {
  return avatar::read_request_key(v);
}

common::Expected<voice_events::VoiceEventsOpenRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view, ArgType<voice_events::VoiceEventsOpenRequest>) {
  return voice_events::read_voice_events_open(v);
}

common::Expected<text_events::TextEventsOpenRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view, ArgType<text_events::TextEventsOpenRequest>) {
  return text_events::read_text_events_open(v);
}

common::Expected<voice_events::TextTurn, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view, ArgType<voice_events::TextTurn>) {
  return voice_events::read_text_turn(v);
}

common::Expected<voice_events::MicFrame, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view, ArgType<voice_events::MicFrame>) {
  return voice_events::read_mic_frame(v);
}

common::Expected<voice_events::MicEnd, common::JsonError> read_arg(const common::JsonValue& v,
                                                                   std::string_view,
                                                                   ArgType<voice_events::MicEnd>) {
  return voice_events::read_mic_end(v);
}

common::Expected<text_events::Ack, common::JsonError> read_arg(const common::JsonValue& v,
                                                               std::string_view,
                                                               ArgType<text_events::Ack>) {
  return text_events::read_ack(v);
}

common::Expected<tessary::ViewOpen, common::JsonError> read_arg(const common::JsonValue& v,
                                                                std::string_view,
                                                                ArgType<tessary::ViewOpen>) {
  return tessary::read_view_open(v);
}

common::Expected<tessary::ViewKey, common::JsonError> read_arg(const common::JsonValue& v,
                                                               std::string_view,
                                                               ArgType<tessary::ViewKey>) {
  return tessary::read_view_key(v);
}

common::Expected<tessary::ProducerReport, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view, ArgType<tessary::ProducerReport>) {
  return tessary::read_producer_report(v);
}

common::Expected<avatar::ProbeReport, common::JsonError> read_arg(const common::JsonValue& v,
                                                                  std::string_view,
                                                                  ArgType<avatar::ProbeReport>) {
  return avatar::read_probe_report(v);
}

common::Expected<avatar::OpenRequest, common::JsonError> read_arg(const common::JsonValue& v,
                                                                  std::string_view,
                                                                  ArgType<avatar::OpenRequest>) {
  return avatar::read_open_request(v);
}

common::Expected<avatar::Reference, common::JsonError> read_arg(const common::JsonValue& v,
                                                                std::string_view,
                                                                ArgType<avatar::Reference>) {
  return avatar::read_reference(v);
}

common::Expected<avatar::Attach, common::JsonError> read_arg(const common::JsonValue& v,
                                                             std::string_view,
                                                             ArgType<avatar::Attach>) {
  return avatar::read_attach(v);
}

common::Expected<avatar::Mic, common::JsonError> read_arg(const common::JsonValue& v,
                                                          std::string_view, ArgType<avatar::Mic>) {
  return avatar::read_mic(v);
}

common::Expected<avatar::Request, common::JsonError> read_arg(const common::JsonValue& v,
                                                              std::string_view,
                                                              ArgType<avatar::Request>) {
  return avatar::read_request(v);
}

namespace wrappers {

namespace {

// Every readiness gate in this file answers with this code, the voice and text event stream
// wrappers included.
constexpr common::Code kAuthTransportUnavailable{"auth_transport_unavailable"};

// Success: null; failure: the code, unchanged.
Reply null_or_code(const common::Expected<void>& outcome) {
  // Success goes out as the text null. Failure goes out as the bare code string that reject_code
  // builds.
  return outcome ? resolve_null() : reject_code(outcome.error());
}

// write turns the success value into JSON. If resolve_json cannot serialize that value, the page
// gets a refusal text, not a code.
template <class T, class Write>
Reply value_or_code(const common::Expected<T>& outcome, Write write) {
  return outcome ? resolve_json(write(*outcome)) : reject_code(outcome.error());
}

// Starts a session's task on the application's runtime, which starts on this first use.
api::StartTask runtime_starter(App& app) {
  // Both lambdas hold app by reference, so the returned StartTask must not be used once app is
  // gone. They reach app.runtime() again on each call instead of keeping the runtime from this
  // point.
  return {[&app] { return app.runtime().executor(); },
          [&app](kit::Task<void> task) { app.runtime().spawn(std::move(task)); }};
}

// The open's echo record is written by realtime::request_echo_json, and failure codes pass
// through.
Reply echo_or_code(const common::Expected<realtime::RequestEcho>& outcome) {
  return value_or_code(outcome, realtime::request_echo_json);
}

Reply text_or_code(const common::Expected<std::string>& outcome) {
  // The string becomes a JSON string value, so a result abc reaches the page as "abc" with its
  // quotes.
  return value_or_code(outcome, [](const std::string& s) { return nlohmann::ordered_json(s); });
}

}  // namespace

// There is no readiness test here. services is dereferenced and handed straight to
// auth_begin_body, and the epoch it returns is sent as a JSON number, for example 7.
Reply auth_begin(const Services& services) {
  return value_or_code(auth_begin_body(*services),
                       [](std::uint32_t epoch) { return nlohmann::ordered_json(epoch); });
}

Reply auth_invalidate(const Services& services) {
  // The same effect as auth_begin: rotation, then both purges whatever the rotation answered.
  return auth_begin(services);
}

// When the services are not ready the reply is auth_transport_unavailable and auth_state is never
// reached. Otherwise the cancel runs against auth_state, and its code, if any, passes through.
Reply auth_cancel(const auth::AuthCancelRequest& request, const Services& services) {
  if (!services->is_ready()) {
    return reject_code(kAuthTransportUnavailable);
  }
  return null_or_code(auth::auth_cancel_impl(*services->clients()->auth_state, request));
}

// Same readiness gate as auth_cancel; after it, the cancel goes to the api client.
Reply api_cancel(const api::ApiCancel& request, const Services& services) {
  if (!services->is_ready()) {
    return reject_code(kAuthTransportUnavailable);
  }
  return null_or_code(api::api_cancel_body(*services->clients()->api, request));
}

// After the gate, voice_events is passed as the clients hold it, not dereferenced as in
// voice_events_close. The starter lets the open spawn the stream's task on the app runtime.
Reply voice_events_open(App& app, const voice_events::VoiceEventsOpenRequest& request,
                        const Services& services) {
  if (!services->is_ready()) {
    return reject_code(kAuthTransportUnavailable);
  }
  return echo_or_code(voice_events::voice_events_open_impl(services->clients()->voice_events,
                                                           request, runtime_starter(app)));
}

// The voice_events client is dereferenced only once the readiness gate has passed.
Reply voice_events_close(const avatar::RequestKey& request, const Services& services) {
  if (!services->is_ready()) {
    return reject_code(kAuthTransportUnavailable);
  }
  return null_or_code(
      voice_events::voice_events_close_impl(*services->clients()->voice_events, request));
}

// The starter lets the command spawn the stream's task on the app runtime. Its echo, or its code,
// is written back like voice_events_open's.
Reply text_events_open(App& app, const text_events::TextEventsOpenRequest& request,
                       const Services& services) {
  // The command tests the services itself.
  return echo_or_code(text_events_open_command(request, *services, runtime_starter(app)));
}

// Same gate and shape as voice_events_close, but on the text_events client.
Reply text_events_close(const avatar::RequestKey& request, const Services& services) {
  if (!services->is_ready()) {
    return reject_code(kAuthTransportUnavailable);
  }
  return null_or_code(
      text_events::text_events_close_impl(*services->clients()->text_events, request));
}

// The frame clock is opened with the calling window's label. Its text result reaches the page as a
// JSON string. state and services are dereferenced, so neither may be empty.
Reply avatar_frame_open(const CallingWindow& window, const std::shared_ptr<FrameState>& state,
                        const Services& services) {
  return text_or_code(avatar::avatar_frame_open_impl(window.label, *state, *services));
}

// The owner id from the call and the window label both go to the close. Success is null and any
// code passes through.
Reply avatar_frame_close(const std::string& owner_id, const CallingWindow& window,
                         const std::shared_ptr<FrameState>& state) {
  return null_or_code(avatar::avatar_frame_close_impl(owner_id, window.label, *state));
}

// Unlike the frame clock, every probe operation also passes app.identifier(). protect_activity
// goes to the open unchanged, and the open's text comes back as a JSON string.
Reply avatar_renderer_probe_open(App& app, bool protect_activity, const CallingWindow& window,
                                 const std::shared_ptr<ProbeState>& state,
                                 const Services& services) {
  return text_or_code(avatar::avatar_renderer_probe_open_impl(protect_activity, window.label,
                                                              app.identifier(), *state, *services));
}

// Hide and close are the probe operations that also receive app.shell(); image and report do not.
Reply avatar_renderer_probe_hide(App& app, const std::string& probe_id, const CallingWindow& window,
                                 const std::shared_ptr<ProbeState>& state) {
  return null_or_code(avatar::avatar_renderer_probe_hide_impl(
      probe_id, window.label, app.identifier(), *state, app.shell()));
}

// The frame number and the JPEG bytes go to the impl as they are. Success is null.
Reply avatar_renderer_probe_image(App& app, const std::string& probe_id, std::uint64_t frame,
                                  const Bytes& jpeg, const CallingWindow& window,
                                  const std::shared_ptr<ProbeState>& state) {
  return null_or_code(avatar::avatar_renderer_probe_image_impl(probe_id, frame, jpeg, window.label,
                                                               app.identifier(), *state));
}

Reply avatar_renderer_probe_report(App& app, const std::string& probe_id,
                                   const avatar::ProbeReport& report, const CallingWindow& window,
                                   const std::shared_ptr<ProbeState>& state) {
  return null_or_code(avatar::avatar_renderer_probe_report_impl(probe_id, report, window.label,
                                                                app.identifier(), *state));
}

Reply avatar_renderer_probe_close(App& app, const std::string& probe_id,
                                  const CallingWindow& window,
                                  const std::shared_ptr<ProbeState>& state) {
  return null_or_code(avatar::avatar_renderer_probe_close_impl(
      probe_id, window.label, app.identifier(), *state, app.shell()));
}

// app is a pointer here and is dereferenced without a test, so the caller must pass a non-null
// App.
Reply avatar_background_hide(App* app, const std::shared_ptr<BackendState>& state) {
  return null_or_code(avatar::avatar_background_hide_impl(*app, *state));
}

Reply avatar_background_restore(App* app, const std::shared_ptr<BackendState>& state) {
  return null_or_code(avatar::avatar_background_restore_impl(*app, *state));
}

// exchange clears the flag and returns its previous value in one step. Example: after the tray
// sets it, the first call answers true and the next answers false until the flag is set again.
Reply avatar_background_take_stop(const std::shared_ptr<BackgroundState>& state) {
  // Set from a runtime task by the tray; one exchange reports each request exactly once.
  return resolve_json(state->stop_requested.exchange(false, std::memory_order_acq_rel));
}

// The status record is written by tessary::usb_status_json, and a failure code passes through.
Reply tessary_usb_status(const std::shared_ptr<TessaryUsbManager>& manager) {
  return value_or_code(tessary::tessary_usb_status_impl(*manager), tessary::usb_status_json);
}

// Only connection_id is taken from the request. The view is opened for the calling window's label
// and written as a pairing view record.
Reply tessary_pairing_view_open(const tessary::ViewOpen& request, const CallingWindow& window,
                                const std::shared_ptr<TessaryUsbManager>& manager,
                                const Services& services) {
  return value_or_code(tessary::tessary_pairing_view_open_impl(request.connection_id, window.label,
                                                               *manager, *services),
                       tessary::pairing_view_json);
}

// view_id is looked up for the calling window's label, and the result is written with the same
// pairing_view_json as the open.
Reply tessary_pairing_view_status(const tessary::ViewKey& request, const CallingWindow& window,
                                  const std::shared_ptr<TessaryUsbManager>& manager) {
  return value_or_code(
      tessary::tessary_pairing_view_status_impl(request.view_id, window.label, *manager),
      tessary::pairing_view_json);
}

Reply tessary_usb_local_status(const CallingWindow& window,
                               const std::shared_ptr<TessaryUsbManager>& manager) {
  return value_or_code(tessary::tessary_local_status_impl(window.label, *manager),
                       tessary::local_status_json);
}

// An empty optional means there is no event to report. It is sent as JSON null, as a success, not
// as a failure.
Reply tessary_usb_local_input(const std::string& connection_id, const CallingWindow& window,
                              const std::shared_ptr<TessaryUsbManager>& manager) {
  return value_or_code(tessary::tessary_local_input_impl(connection_id, window.label, *manager),
                       [](const std::optional<tessary::TessaryLocalInputEvent>& event) {
                         return event ? tessary::local_input_json(*event)
                                      : nlohmann::ordered_json(nullptr);
                       });
}

// The ticket and report go to the impl with the window label and the app identifier. The 64-bit
// receipt is sent as a JSON number.
Reply tessary_usb_producer_report(App& app, const std::string& connection_id, std::uint32_t ticket,
                                  const tessary::ProducerReport& report,
                                  const CallingWindow& window,
                                  const std::shared_ptr<TessaryUsbManager>& manager,
                                  const Services& services) {
  return value_or_code(
      tessary::tessary_usb_producer_report_impl(connection_id, ticket, report, window.label,
                                                app.identifier(), *manager, *services),
      [](std::uint64_t receipt) { return nlohmann::ordered_json(receipt); });
}

}  // namespace wrappers
}  // namespace client::native_api
