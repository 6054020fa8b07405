// The close a quitting client still sends: the direct sessions it created and did not close would
// otherwise hold the user's quota at the service until they expire, and meet the next sign-in as
// too many sessions at once.
#pragma once

#include <chrono>
#include <memory>

#include "api/business/api_request.h"
#include "api/business/service_api_client.h"
#include "api/native_services.h"
#include "kit/asio.h"
#include "kit/runtime.h"
#include "kit/time.h"

namespace client::api {

// How long the end of the process waits for those closes.
inline constexpr std::chrono::milliseconds kQuitCloseLimit{2000};

// Sends the close of every open direct session of the current sign-in with its bearer, all at
// once, and ends once each was answered or `deadline` has passed, giving up on the rest (their
// exchanges are dropped). The answers are not looked at: nothing is left to do about them. The
// sessions leave the open ones and the device link's registry before their closes go out.
kit::Task<void> close_open_direct_sessions(std::shared_ptr<ServiceApiClient> client,
                                           ApiCaller call, kit::SteadyClock::time_point deadline);

// The exit's step, on the UI thread: with the services ready and the runtime running (without it
// no session was ever created), runs close_open_direct_sessions on the runtime and waits for it,
// never longer than `limit` from now.
void close_direct_sessions_at_quit(kit::Runtime& runtime, const NativeServices& services,
                                   std::chrono::milliseconds limit = kQuitCloseLimit,
                                   ApiCaller call = real_api_call());

}  // namespace client::api
