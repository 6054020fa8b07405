// The token-store commands auth_store_load, auth_store_save and auth_store_clear.
//
// Each checks the services (and save its token) first, then waits for the services'
// token_store_permit in request order and does its file work on the blocking pool, holding the
// permit until that work has ended, also when the waiting task goes away or the work fails. So
// at most one of them works on the file at a time, in the order they were asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/native_services.h"
#include "common/json_reader.h"
#include "kit/asio.h"
#include "lib/app.h"
#include "platform/shell/invoke.h"

namespace client::credentials {

// The request of auth_store_save: exactly the keys `authEpoch` (0 to 4294967295) and `token`.
// The array form is refused: the page never sends it.
struct StoreSave {
  std::uint32_t auth_epoch = 0;
  std::string token;
};
common::Expected<StoreSave, common::JsonError> read_store_save(const common::JsonValue& v);

// The stored token as a JSON string, or null when none is stored. Consults no sign-in state.
kit::Task<platform::shell::Reply> auth_store_load(App* app,
                                                  std::shared_ptr<NativeServices> services);

// Stores the token when it is the one installed for the request's epoch (persist_token).
kit::Task<platform::shell::Reply> auth_store_save(StoreSave request, App* app,
                                                  std::shared_ptr<NativeServices> services);

// Removes the stored token; null also when none was stored. Consults no sign-in state.
kit::Task<platform::shell::Reply> auth_store_clear(App* app,
                                                   std::shared_ptr<NativeServices> services);

}  // namespace client::credentials
