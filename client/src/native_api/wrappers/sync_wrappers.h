// The command wrappers over the neighbouring services, with their request readers.
//
// Each wrapper takes its arguments (the dispatcher has read them), tests the services where its
// command says so, calls one operation and writes its outcome back. Codes pass through unchanged.
// Wrappers run on the UI thread inside the dispatcher, but for those of asynchronous commands
// (auth_cancel), which the dispatcher starts as tasks; none of them waits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "animation_pcm/pcm_port.h"
#include "api/auth/auth_cancel.h"
#include "api/auth/auth_fetch.h"
#include "api/auth/auth_install.h"
#include "api/business/service_api_client.h"
#include "api/native_services.h"
#include "api/text_events/text_records.h"
#include "api/voice_events/voice_records.h"
#include "avatar_backend_api/backend_requests.h"
#include "avatar_backend_api/request_records.h"
#include "avatar_runtime/backend_state.h"
#include "avatar_runtime/background_state.h"
#include "avatar_runtime/frame_state.h"
#include "avatar_runtime/probe_state.h"
#include "credentials/token_store_commands.h"
#include "lib/app.h"
#include "native_api/command_args.h"
#include "native_api/replies.h"
#include "tessary_api/tessary_records.h"
#include "tessary_api/tessary_usb_manager.h"

namespace client::native_api {

// ---- request records, read strictly when the dispatcher takes the argument ----

common::Expected<api::ApiCancel, common::JsonError> read_arg(const common::JsonValue& v,
                                                             std::string_view key,
                                                             ArgType<api::ApiCancel>);
// Every overload here shares one shape: the ArgType tag selects the overload for the wanted type,
// and the result is either that record or a JsonError. Overload resolution means a new argument
// type needs its own read_arg beside these.
common::Expected<auth::AuthCancelRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view key, ArgType<auth::AuthCancelRequest>);
common::Expected<auth::AuthHttpRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view key, ArgType<auth::AuthHttpRequest>);
common::Expected<auth::AuthInstallRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view key, ArgType<auth::AuthInstallRequest>);
common::Expected<credentials::StoreSave, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view key, ArgType<credentials::StoreSave>);
// One key record serves more than one command, including both event-stream closes.
common::Expected<avatar::RequestKey, common::JsonError> read_arg(const common::JsonValue& v,
                                                                 std::string_view key,
                                                                 ArgType<avatar::RequestKey>);
// Read when the voice stream is opened; the wrapper then gates on readiness before using it.
common::Expected<voice_events::VoiceEventsOpenRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view key,
    ArgType<voice_events::VoiceEventsOpenRequest>);
common::Expected<text_events::TextEventsOpenRequest, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view key, ArgType<text_events::TextEventsOpenRequest>);
common::Expected<voice_events::TextTurn, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view key, ArgType<voice_events::TextTurn>);
common::Expected<voice_events::MicFrame, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view key, ArgType<voice_events::MicFrame>);
common::Expected<voice_events::MicEnd, common::JsonError> read_arg(const common::JsonValue& v,
                                                                   std::string_view key,
                                                                   ArgType<voice_events::MicEnd>);
common::Expected<text_events::Ack, common::JsonError> read_arg(const common::JsonValue& v,
                                                               std::string_view key,
                                                               ArgType<text_events::Ack>);
common::Expected<tessary::ViewOpen, common::JsonError> read_arg(const common::JsonValue& v,
                                                                std::string_view key,
                                                                ArgType<tessary::ViewOpen>);
common::Expected<tessary::ViewKey, common::JsonError> read_arg(const common::JsonValue& v,
                                                               std::string_view key,
                                                               ArgType<tessary::ViewKey>);
common::Expected<tessary::ProducerReport, common::JsonError> read_arg(
    const common::JsonValue& v, std::string_view key, ArgType<tessary::ProducerReport>);
common::Expected<avatar::ProbeReport, common::JsonError> read_arg(const common::JsonValue& v,
                                                                  std::string_view key,
                                                                  ArgType<avatar::ProbeReport>);
common::Expected<avatar::OpenRequest, common::JsonError> read_arg(const common::JsonValue& v,
                                                                  std::string_view key,
                                                                  ArgType<avatar::OpenRequest>);
common::Expected<avatar::Reference, common::JsonError> read_arg(const common::JsonValue& v,
                                                                std::string_view key,
                                                                ArgType<avatar::Reference>);
common::Expected<avatar::Attach, common::JsonError> read_arg(const common::JsonValue& v,
                                                             std::string_view key,
                                                             ArgType<avatar::Attach>);
common::Expected<avatar::Mic, common::JsonError> read_arg(const common::JsonValue& v,
                                                          std::string_view key,
                                                          ArgType<avatar::Mic>);
common::Expected<avatar::Request, common::JsonError> read_arg(const common::JsonValue& v,
                                                              std::string_view key,
                                                              ArgType<avatar::Request>);

namespace wrappers {

using Services = std::shared_ptr<NativeServices>;
using Bytes = std::vector<std::uint8_t>;

// A handler that also needs the application (to start a task, to ask the shell, to know the
// build's identifier), with the call's own arguments after it.
template <class F>
auto with_app(App& app, F f) {
  // The lambda captures app by reference and f by copy, then calls f with app first and the call's
  // arguments after it. Example: with_app(app, voice_events_open)(request, services) calls
  // voice_events_open(app, request, services). The App must outlive the lambda.
  return [&app, f](auto&&... args) { return f(app, std::forward<decltype(args)>(args)...); };
}

// ---- Service API and sign-in ----
Reply auth_begin(const Services& services);
// Same signature as auth_begin, and answered by calling it.
Reply auth_invalidate(const Services& services);
// Answers auth_transport_unavailable while the services are not ready, without reaching the auth
// state.
Reply auth_cancel(const auth::AuthCancelRequest& request, const Services& services);
// Same readiness gate as auth_cancel, then one cancel on the api client.
Reply api_cancel(const api::ApiCancel& request, const Services& services);

// ---- realtime events ----
Reply voice_events_open(App& app, const voice_events::VoiceEventsOpenRequest& request,
                        const Services& services);
// Closes by the request key after the readiness gate. Success is null.
Reply voice_events_close(const avatar::RequestKey& request, const Services& services);
// Unlike voice_events_open, this wrapper makes no readiness test of its own.
Reply text_events_open(App& app, const text_events::TextEventsOpenRequest& request,
                       const Services& services);
Reply text_events_close(const avatar::RequestKey& request, const Services& services);

// ---- frame clock, renderer probe, background output ----
Reply avatar_frame_open(const CallingWindow& window, const std::shared_ptr<FrameState>& state,
                        const Services& services);
// owner_id comes from the call and the window from the caller. Success is null and codes pass
// through.
Reply avatar_frame_close(const std::string& owner_id, const CallingWindow& window,
                         const std::shared_ptr<FrameState>& state);
// protect_activity is forwarded unchanged, and the open's text result is sent as a JSON string.
Reply avatar_renderer_probe_open(App& app, bool protect_activity, const CallingWindow& window,
                                 const std::shared_ptr<ProbeState>& state,
                                 const Services& services);
Reply avatar_renderer_probe_hide(App& app, const std::string& probe_id, const CallingWindow& window,
                                 const std::shared_ptr<ProbeState>& state);
// frame is an unsigned 64-bit number, and jpeg is the byte vector of the Bytes alias above.
Reply avatar_renderer_probe_image(App& app, const std::string& probe_id, std::uint64_t frame,
                                  const Bytes& jpeg, const CallingWindow& window,
                                  const std::shared_ptr<ProbeState>& state);
Reply avatar_renderer_probe_report(App& app, const std::string& probe_id,
                                   const avatar::ProbeReport& report, const CallingWindow& window,
                                   const std::shared_ptr<ProbeState>& state);
Reply avatar_renderer_probe_close(App& app, const std::string& probe_id,
                                  const CallingWindow& window,
                                  const std::shared_ptr<ProbeState>& state);
// Takes App by pointer, unlike the other wrappers, and dereferences it, so it must be non-null.
Reply avatar_background_hide(App* app, const std::shared_ptr<BackendState>& state);
Reply avatar_background_restore(App* app, const std::shared_ptr<BackendState>& state);
// Answers true once for each stop request, then false until another request is made.
Reply avatar_background_take_stop(const std::shared_ptr<BackgroundState>& state);

// ---- companion device link ----
Reply tessary_usb_status(const std::shared_ptr<TessaryUsbManager>& manager);
// Only the request's connection_id is used, together with the calling window's label.
Reply tessary_pairing_view_open(const tessary::ViewOpen& request, const CallingWindow& window,
                                const std::shared_ptr<TessaryUsbManager>& manager,
                                const Services& services);
// Answers with the same pairing view record as tessary_pairing_view_open.
Reply tessary_pairing_view_status(const tessary::ViewKey& request, const CallingWindow& window,
                                  const std::shared_ptr<TessaryUsbManager>& manager);
// The local status is asked for the calling window's label alone.
Reply tessary_usb_local_status(const CallingWindow& window,
                               const std::shared_ptr<TessaryUsbManager>& manager);
// Answers JSON null as a success when there is no input event.
Reply tessary_usb_local_input(const std::string& connection_id, const CallingWindow& window,
                              const std::shared_ptr<TessaryUsbManager>& manager);
// ticket is a 32-bit number from the call, while the receipt in the reply is a 64-bit JSON number.
Reply tessary_usb_producer_report(App& app, const std::string& connection_id, std::uint32_t ticket,
                                  const tessary::ProducerReport& report,
                                  const CallingWindow& window,
                                  const std::shared_ptr<TessaryUsbManager>& manager,
                                  const Services& services);

}  // namespace wrappers
}  // namespace client::native_api
