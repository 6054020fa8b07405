// The asynchronous pairing commands: start, confirm and close. Each checks the calling window and
// both sides of the manager, then asks the device owner on the blocking pool.
#pragma once

#include <memory>
#include <string>

#include "kit/asio.h"
#include "platform/shell/invoke.h"
#include "tessary_api/tessary_records.h"

namespace client {

struct TessaryUsbManager;

namespace tessary {

// "tessary_pairing_inactive" outside "main"; the usb side's, then the pairing side's problem code.
// Then, in one blocking task of its own: the owner and pairing link checks, the start step, the
// owner's pairing start request with the start record, and the view's status. A task that failed
// to join: "tessary_pairing_unavailable".
kit::Task<platform::shell::Reply> tessary_pairing_start(ViewKey request, std::string window_label,
                                                        std::shared_ptr<TessaryUsbManager> manager);

// "tessary_pairing_inactive" outside "main"; the pairing side's, then the usb side's problem code;
// the owner's answer to the confirm request when it fails; else the view's status.
kit::Task<platform::shell::Reply> tessary_pairing_confirm(
    ViewKey request, std::string window_label, std::shared_ptr<TessaryUsbManager> manager);

// The same checks; then the owner's close request and, whatever it answered, the view's close,
// whose refusal wins. An owner failure other than "tessary_link_not_ready" or
// "tessary_pairing_inactive" is answered; else the closed snapshot.
kit::Task<platform::shell::Reply> tessary_pairing_view_close(
    ViewKey request, std::string window_label, std::shared_ptr<TessaryUsbManager> manager);

}  // namespace tessary
}  // namespace client
