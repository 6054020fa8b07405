// Building the service clients at start-up, and the operations that need all of them.
#include "api/native_services.h"

#include <string>

#include "api/service_endpoint.h"
#include "context/app_identity.h"
#include "credentials/dpapi_token_store.h"
#include "platform/secrets/keyring_key_provider.h"

namespace client {

namespace {
constexpr common::Code kAuthTransportUnavailable{"auth_transport_unavailable"};
}

NativeServices build_realtime_clients(const auth::AuthConfig& config) {
  auto auth_state = auth::new_auth_state(config);
  if (!auth_state) {
    return NativeServices::failed(auth_state.error());
  }
  // One sign-in state for every client; each takes the service's origin from it.
  auto clients = std::make_shared<ServiceClients>();
  clients->auth_state = std::move(*auth_state);
  clients->api = api::new_service_api_client(clients->auth_state, config);
  clients->text_events = text_events::text_events_endpoint(clients->auth_state);
  clients->voice_events = std::make_shared<voice_events::VoiceEventsClient>(
      api::socket_origin_text(clients->auth_state->base_url()), clients->auth_state);
  clients->token_stores =
      credentials::sealed_token_stores(std::make_shared<platform::secrets::KeyringKeyProvider>(
          std::string(context::kApplicationIdentifier)));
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
