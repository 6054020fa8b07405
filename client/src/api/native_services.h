// NativeServices: the service clients with the sign-in state, or why they were not built.
#pragma once

#include <memory>
#include <utility>

#include "common/error.h"

namespace client {

// The ready service API, text-event and voice-event clients with the sign-in state; defined with
// the service clients.
struct ServiceClients;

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

// Builds the sign-in state and the service clients over it. Never ends the program: a failure is
// what the returned value holds.
NativeServices build_realtime_clients();

}  // namespace client
