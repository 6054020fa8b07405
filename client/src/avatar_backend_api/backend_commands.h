// The ten avatar backend commands. No command ever opens a backend session: each takes its
// request (read strictly by the command layer), applies its rule and refuses the call with one of
// three codes. BackendState and the device manager are handed over but never read or changed.
#pragma once

#include <memory>

#include "api/native_services.h"
#include "avatar_backend_api/backend_requests.h"
#include "avatar_runtime/backend_state.h"
#include "common/error.h"
#include "platform/shell/invoke.h"
#include "tessary_api/tessary_usb_manager.h"

namespace client {

class App;

namespace avatar {

inline constexpr common::Code kAvatarBackendRejected{"avatar_backend_rejected"};
inline constexpr common::Code kAvatarBackendPermissionDenied{"avatar_backend_permission_denied"};
inline constexpr common::Code kAvatarBackendUnavailable{"avatar_backend_unavailable"};

// A command that takes the services: a broken rule is "avatar_backend_rejected"; then services
// that failed to build, or an auth epoch that is not the current one (a poisoned sign-in lock
// included), "avatar_backend_permission_denied"; otherwise "avatar_backend_unavailable".
common::Code backend_refusal(bool rule_kept, const NativeServices& services,
                             std::uint32_t auth_epoch);
// A command without the services: the rule alone decides.
common::Code backend_refusal(bool rule_kept);

using Services = std::shared_ptr<NativeServices>;
using Backend = std::shared_ptr<BackendState>;
using UsbManager = std::shared_ptr<TessaryUsbManager>;
using platform::shell::Reply;

Reply avatar_backend_open(App* app, const Services& services, const Backend& state,
                          const OpenRequest& request);
Reply avatar_backend_status(const Services& services, const Backend& state,
                            const Reference& request);
Reply avatar_backend_jpeg(const Services& services, const Backend& state, const Reference& request);
Reply avatar_backend_close(const Backend& state, const Reference& request);
Reply avatar_backend_usb_attach(const Services& services, const Backend& state,
                                const UsbManager& usb, const Attach& request);
Reply avatar_backend_usb_detach(const Backend& state, const Reference& request);
Reply avatar_backend_microphone(const Services& services, const Backend& state, const Mic& request);
Reply avatar_backend_voice_attach(const Services& services, const Backend& state,
                                  const Request& request);
Reply avatar_backend_voice_status(const Services& services, const Backend& state,
                                  const UsbManager& usb, const Request& request);
Reply avatar_backend_voice_detach(const Backend& state, const Request& request);

}  // namespace avatar
}  // namespace client
