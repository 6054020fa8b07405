// The script injected into application pages: what a page can call the shell with.
#pragma once

#include <string_view>

namespace platform::shell {

// Defines, in application pages only:
//   window.__VELTARO_SHELL__ = true   the marker a page reads to know it runs in the desktop shell
//   window.__veltaroIpc.invoke(command, args)
//       args: an argument object (sent as JSON; {} when absent) or bytes (an ArrayBuffer or a
//       view, sent raw). Resolves with the command's JSON value, or an ArrayBuffer for a binary
//       answer; rejects with the handler's failure value, or the shell's refusal text.
//   window.__veltaroIpc.registerCallback(handler) -> id, unregisterCallback(id)
//       the callback ids that event listens name; the shell delivers an event by calling
//       deliver(id, {event, id, payload}) in the page.
std::string_view page_bridge_script();

}  // namespace platform::shell
