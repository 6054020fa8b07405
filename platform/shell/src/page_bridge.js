// The script every application page gets before its own: the invoke entry point, the shell marker
// and the event callbacks. It runs at document start in the top frame of application pages only,
// and keeps its own fetch, so that page code replacing window.fetch later cannot see or change
// command calls. The application origin is written once, below: the browser tests inject this
// very file with their server's origin in its place.
(() => {
  "use strict";
  const APP_ORIGIN = "veltaro://app";
  const app = new URL(APP_ORIGIN);
  if (location.protocol !== app.protocol || location.host !== app.host || window.__veltaroIpc) {
    return;
  }
  const callUrl = APP_ORIGIN + "/ipc/";
  const send = window.fetch.bind(window);
  const callbacks = new Map();
  let nextCallback = 1;

  async function invoke(command, args = {}) {
    if (typeof command !== "string") {
      throw "the command name must be a string";
    }
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const response = await send(callUrl + encodeURIComponent(command), {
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
