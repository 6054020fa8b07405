// The script every application page gets before its own: the invoke entry point, the shell marker
// and the event callbacks.
#include "platform/shell/page_bridge.h"

namespace platform::shell {

std::string_view page_bridge_script() {
  // Runs at document start in the top frame of application pages only. It keeps its own fetch,
  // so that page code replacing window.fetch later cannot see or change command calls.
  static constexpr std::string_view kScript = R"JS((() => {
  "use strict";
  if (location.protocol !== "veltaro:" || location.host !== "app" || window.__veltaroIpc) {
    return;
  }
  const send = window.fetch.bind(window);
  const callbacks = new Map();
  let nextCallback = 1;

  async function invoke(command, args = {}) {
    if (typeof command !== "string") {
      throw "the command name must be a string";
    }
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const response = await send("veltaro://app/ipc/" + encodeURIComponent(command), {
      method: "POST",
      headers: { "Content-Type": raw ? "application/octet-stream" : "application/json" },
      body: raw ? args : JSON.stringify(args === undefined ? {} : args),
      cache: "no-store",
    });
    const kind = response.headers.get("Veltaro-Reply");
    if (kind === "bytes") {
      return await response.arrayBuffer();
    }
    const text = await response.text();
    const value = text === "" ? null : JSON.parse(text);
    if (kind === "value") {
      return value;
    }
    throw value;
  }

  function registerCallback(handler) {
    const id = nextCallback++;
    callbacks.set(id, handler);
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function deliver(id, event) {
    const handler = callbacks.get(id);
    if (handler) {
      handler(event);
    }
  }

  const fixed = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__veltaroIpc", {
    ...fixed,
    value: Object.freeze({ invoke, registerCallback, unregisterCallback, deliver }),
  });
  Object.defineProperty(window, "__VELTARO_SHELL__", { ...fixed, value: true });
})();
)JS";
  return kScript;
}

}  // namespace platform::shell
