// Building the service clients at start-up.
#include "api/native_services.h"

namespace client {

NativeServices build_realtime_clients() {
  // No service client is part of this build yet, so the services hold the code every command
  // that needs them answers.
  return NativeServices::failed(common::Code("auth_transport_unavailable"));
}

}  // namespace client
