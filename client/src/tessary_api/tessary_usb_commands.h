// The asynchronous USB commands: scan, connect and disconnect, each one request to the device
// owner whose answer (its USB status, or a code) is the command's.
#pragma once

#include <memory>
#include <string>

#include "kit/asio.h"
#include "platform/shell/invoke.h"

namespace client {

class NativeServices;
struct TessaryUsbManager;

namespace tessary {

// The usb side's problem code while it is unsupported; else the scan request's answer.
kit::Task<platform::shell::Reply> tessary_usb_scan(std::shared_ptr<TessaryUsbManager> manager);

// "auth_transport_unavailable" with the services failed; "tessary_login_required" signed out;
// the usb side's problem code; else the answer to the connect request, which carries the
// sign-in binding for the owner to keep in its link.
kit::Task<platform::shell::Reply> tessary_usb_connect(std::string candidate_id,
                                                      std::shared_ptr<TessaryUsbManager> manager,
                                                      std::shared_ptr<NativeServices> services);

// First, whatever follows, drops the device media session of exactly this connection; then the
// usb side's problem code, else the answer to the disconnect request.
kit::Task<platform::shell::Reply> tessary_usb_disconnect(
    std::string connection_id, std::shared_ptr<TessaryUsbManager> manager);

}  // namespace tessary
}  // namespace client
