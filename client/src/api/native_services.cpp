// Building the service clients at start-up, and the operations that need all of them.
#include "api/native_services.h"

#include "api/service_endpoint.h"

namespace client {

namespace {
constexpr common::Code kAuthTransportUnavailable{"auth_transport_unavailable"};
}

NativeServices build_realtime_clients() {
  return build_realtime_clients_over(auth::new_auth_state());
}

NativeServices build_realtime_clients_over(
    common::Expected<std::shared_ptr<auth::AuthState>> auth_state) {
  if (!auth_state) {
    return NativeServices::failed(auth_state.error());
  }
  auto clients = std::make_shared<ServiceClients>();
  clients->auth_state = std::move(*auth_state);
  clients->api = api::new_service_api_client(clients->auth_state);
  clients->text_events = text_events::text_events_endpoint(clients->auth_state);
  clients->voice_events = std::make_shared<voice_events::VoiceEventsClient>(
      std::string(api::kServiceSocketEndpoint), clients->auth_state);
  return NativeServices::ready(std::move(clients));
}

common::Expected<std::uint32_t> auth_begin_body(const NativeServices& services) {
  if (!services.is_ready()) {
    return common::fail(kAuthTransportUnavailable);
  }
  const ServiceClients& clients = *services.clients();
  auto rotated = auth::rotate_auth_epoch(*clients.auth_state);
  // The sign-in lock is released by now: the registries take it per session under their own.
  text_events::purge_stale_text_sessions(*clients.text_events);
  voice_events::purge_stale_voice_sessions(*clients.voice_events);
  return rotated;
}

common::Expected<realtime::RequestEcho> text_events_open_command(
    const text_events::TextEventsOpenRequest& request, const NativeServices& services,
    const api::StartTask& start_task) {
  if (!services.is_ready()) {
    return common::fail(kAuthTransportUnavailable);
  }
  return text_events::text_events_open_impl(services.clients()->text_events, request, start_task);
}

}  // namespace client
