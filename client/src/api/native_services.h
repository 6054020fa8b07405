// NativeServices: the service clients with the sign-in state, or why they were not built.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "api/auth/auth_state.h"
#include "api/business/service_api_client.h"
#include "api/task_starter.h"
#include "api/text_events/text_events_client.h"
#include "api/voice_events/voice_events_client.h"
#include "common/error.h"
#include "credentials/token_store.h"
#include "kit/semaphore.h"

namespace client {

// The ready services. The three clients hold the same sign-in state.
struct ServiceClients {
  std::shared_ptr<api::ServiceApiClient> api;
  std::shared_ptr<auth::AuthState> auth_state;
  std::shared_ptr<text_events::TextEventsClient> text_events;
  std::shared_ptr<voice_events::VoiceEventsClient> voice_events;
  // Serialises the token store commands, one at a time in request order.
  std::shared_ptr<kit::Semaphore> token_store_permit = std::make_shared<kit::Semaphore>(1);
  // Builds the store each token-store command works with: the token file sealed under the key in
  // the user's keyring. Tests put stores of their own here.
  credentials::TokenStoreFactory token_stores;
};

class NativeServices {
 public:
  static NativeServices ready(std::shared_ptr<ServiceClients> clients) {
    return NativeServices(std::move(clients), common::Code(""));
  }
  static NativeServices failed(common::Code code) { return NativeServices(nullptr, code); }

  bool is_ready() const { return clients_ != nullptr; }
  // The start-up failure's code; meaningful only when not ready. Commands answer
  // "auth_transport_unavailable" whatever it holds.
  common::Code failure() const { return failure_; }
  const std::shared_ptr<ServiceClients>& clients() const { return clients_; }

 private:
  NativeServices(std::shared_ptr<ServiceClients> clients, common::Code failure)
      : clients_(std::move(clients)), failure_(failure) {}

  std::shared_ptr<ServiceClients> clients_;
  common::Code failure_;
};

// Builds the sign-in state from config and the service clients over it. Never ends the program:
// a failure is what the returned value holds. The program passes the default configuration.
NativeServices build_realtime_clients(const auth::AuthConfig& config = {});

// The logic of auth_begin (and auth_invalidate): with the services failed,
// "auth_transport_unavailable" and nothing else. Otherwise rotates the epoch and then, whatever
// the rotation answered, purges the stale text sessions and then the stale voice sessions; the
// answer is the rotation's.
common::Expected<std::uint32_t> auth_begin_body(const NativeServices& services);

// The logic of text_events_open: "auth_transport_unavailable" with the services failed, else the
// text-events client's open.
common::Expected<realtime::RequestEcho> text_events_open_command(
    const text_events::TextEventsOpenRequest& request, const NativeServices& services,
    const api::StartTask& start_task);

}  // namespace client
