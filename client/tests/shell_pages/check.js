// Shell check page: run by the shell test program in both windows; what the page sees of the shell.
//
// The main window ("index.html") calls commands, tries what the content policy must block (in the
// page and in a worker), opens the developer window and answers its requests, and at last starts
// an animation stream, so that a worker process runs when the client is ended; the developer
// window ("index.html#developer") sends requests over the events between windows and reports
// back. The main window leaves its results, as JSON text, in window.__checkResults for the test
// program to read, which gives the page the port of its loopback server as window.__probePort.
//
// A main window opened on "index.html#driven" runs no checks of its own: the test program drives
// it, calling commands through window.__call and pacing a stage's frame clock with window.__pace,
// and reads what happened from window.__drivenState().
const ipc = window.__veltaroIpc;
const role = location.hash === "#developer" ? "developer" : "main";
const driven = location.hash.startsWith("#driven");
const kMaxCallBody = 1024 * 1024;
const kBridgeRounds = 40;

document.getElementById("root").textContent =
  role === "main" ? "主窗口 · shell check" : "开发工具 · shell check";

const violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  violations.push({ directive: e.violatedDirective, blocked: e.blockedURI });
});

function pattern(length) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) {
    bytes[i] = (i * 31 + 7) & 0xff;
  }
  return bytes;
}

function sameBytes(a, b) {
  if (a.length !== b.length) {
    return false;
  }
  for (let i = 0; i < a.length; i++) {
    if (a[i] !== b[i]) {
      return false;
    }
  }
  return true;
}

// How a call settled, as plain JSON.
async function outcome(promise) {
  try {
    const value = await promise;
    if (value instanceof ArrayBuffer) {
      return { resolved: "bytes", length: value.byteLength, bytes: new Uint8Array(value) };
    }
    return { resolved: value };
  } catch (e) {
    return { rejected: e instanceof Error ? `${e.name}: ${e.message}` : e };
  }
}

async function listen(event, handler, label) {
  const handlerId = ipc.registerCallback(handler);
  const eventId = await ipc.invoke("plugin:event|listen", {
    event,
    target: label ? { kind: "AnyLabel", label } : { kind: "Any" },
    handler: handlerId,
  });
  return async () => {
    ipc.unregisterCallback(handlerId);
    await ipc.invoke("plugin:event|unlisten", { event, eventId });
  };
}

function emitTo(label, event, payload) {
  return ipc.invoke("plugin:event|emit_to", { target: { kind: "AnyLabel", label }, event, payload });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A worker runs under the policy of its own script's response: started from an embedded script,
// it tries eval and a fetch from the test program's loopback server, and reports.
async function workerChecks() {
  for (let i = 0; !window.__probePort && i < 1200; i++) {
    await sleep(50);
  }
  const worker = new Worker(`/check-worker.js?port=${window.__probePort}`);
  const result = await new Promise((resolve) => {
    worker.onmessage = (e) => resolve(e.data);
    worker.onerror = (e) => resolve({ failure: String(e.message) });
  });
  worker.terminate();
  return result;
}

async function mainChecks() {
  const r = { role, marker: window.__VELTARO_SHELL__ === true };

  // The developer window's side: its requests are answered one after another, in arrival order.
  const requests = [];
  let replies = Promise.resolve();
  await listen("vq-dev-request", (e) => {
    requests.push(e.payload.seq);
    replies = replies.then(() =>
      emitTo("developer", "vq-dev-result", { id: e.payload.id, result: e.payload.seq }),
    );
  });
  let reportArrived;
  const developerReport = new Promise((resolve) => (reportArrived = resolve));
  await listen("check-report", (e) => reportArrived(e.payload));

  r.capabilities = await outcome(ipc.invoke("runtime_capabilities"));
  const body = pattern(65536);
  const echo = await outcome(ipc.invoke("probe_bytes", body));
  r.probe = { resolved: echo.resolved, length: echo.length, same: !!echo.bytes && sameBytes(echo.bytes, body) };
  r.probeTooLarge = await outcome(ipc.invoke("probe_bytes", pattern(65537)));
  r.probeJson = await outcome(ipc.invoke("probe_bytes", {}));
  r.atBodyCap = await outcome(ipc.invoke("probe_bytes", pattern(kMaxCallBody)));
  r.overBodyCap = await outcome(ipc.invoke("probe_bytes", pattern(kMaxCallBody + 1)));
  r.forbidden = await outcome(ipc.invoke("platform_probe_report", {}));
  r.emitToAll = await outcome(ipc.invoke("plugin:event|emit", { event: "x", payload: 1 }));
  r.unknownTarget = await outcome(
    ipc.invoke("plugin:event|emit_to", { target: { kind: "Any" }, event: "x", payload: 1 }),
  );

  // The content policy: no inline script, no eval, no connection outside the application.
  window.__inlineRan = false;
  const inline = document.createElement("script");
  inline.textContent = "window.__inlineRan = true;";
  document.head.append(inline);
  r.inlineScriptRan = window.__inlineRan;
  try {
    r.evalRan = (0, eval)("true");
  } catch (e) {
    r.evalRan = false;
  }
  try {
    await fetch("http://127.0.0.1:9/csp-probe");
    r.outsideFetch = "fetched";
  } catch (e) {
    r.outsideFetch = "failed";
  }
  r.worker = await workerChecks();

  // The microphone is granted to the application's pages; a camera never, not even with it.
  const capture = async (constraints) => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia(constraints);
      const kinds = stream.getTracks().map((t) => t.kind);
      stream.getTracks().forEach((t) => t.stop());
      return { granted: kinds };
    } catch (e) {
      return { refused: e.name };
    }
  };
  r.microphone = await capture({ audio: true });
  r.camera = await capture({ video: true });
  r.microphoneAndCamera = await capture({ audio: true, video: true });

  // No page opens a window, of any origin.
  r.windowOpenOutside = window.open("http://127.0.0.1:9/popup") === null ? "refused" : "opened";
  r.windowOpenOwn = window.open("/index.html") === null ? "refused" : "opened";

  // The developer window, asked for twice at once and once more: one window.
  r.devOpen = await Promise.all([
    outcome(ipc.invoke("dev_window_open")),
    outcome(ipc.invoke("dev_window_open")),
  ]);
  r.devOpenAgain = await outcome(ipc.invoke("dev_window_open"));
  r.developer = await developerReport;
  r.requests = requests;

  // Navigation away is refused: a data URL would have replaced this page at once.
  location.href = "data:text/html,left";
  await sleep(150);
  location.href = "http://127.0.0.1:9/away";
  await sleep(250);
  r.location = location.href;
  r.violations = violations.slice();
  // A stream with its worker process, running when the test program ends the client.
  r.pcmStart = await outcome(ipc.invoke("animation_pcm_start", { inputRate: 15000 }));
  window.__checkResults = JSON.stringify(r);
}

async function developerChecks() {
  const r = { role, marker: window.__VELTARO_SHELL__ === true };
  r.capabilities = await outcome(ipc.invoke("runtime_capabilities"));
  r.probe = await outcome(ipc.invoke("probe_bytes", pattern(4)));
  r.apiRequest = await outcome(ipc.invoke("api_request", { request: {} }));
  r.devWindowOpen = await outcome(ipc.invoke("dev_window_open"));
  // The page names the main window every way it can; the shell still knows who is calling.
  const forged = await fetch("veltaro://app/ipc/probe_bytes?window=main#main", {
    method: "POST",
    headers: { "Content-Type": "application/octet-stream", "Veltaro-Window": "main" },
    body: pattern(4),
  });
  r.forged = { kind: forged.headers.get("Veltaro-Reply"), body: await forged.text() };

  const results = [];
  let allBack;
  const back = new Promise((resolve) => (allBack = resolve));
  const unlisten = await listen(
    "vq-dev-result",
    (e) => {
      results.push(e.payload.result);
      if (results.length === kBridgeRounds) {
        allBack();
      }
    },
    "developer",
  );
  for (let seq = 0; seq < kBridgeRounds; seq++) {
    await emitTo("main", "vq-dev-request", { id: crypto.randomUUID(), seq });
  }
  await back;
  await unlisten();
  // After unlisten nothing more arrives, though the main window still answers.
  await emitTo("main", "vq-dev-request", { id: crypto.randomUUID(), seq: kBridgeRounds });
  await sleep(150);
  r.results = results.slice();
  await emitTo("main", "check-report", r);
}

// The driven page: one id per loaded document, the outcomes of the calls asked for by name, and
// the frame pacer as a character stage runs it (open an owner, then pull tick after tick).
function setUpDriven() {
  const pageId = crypto.randomUUID();
  const outcomes = {};
  let pacer = null;
  window.__call = (name, command, args) => {
    outcome(ipc.invoke(command, args)).then((o) => {
      outcomes[name] = o;
    });
  };
  window.__pace = async () => {
    const p = (pacer = { open: null, ticks: 0, owner: null, last: null, failure: null });
    p.open = await outcome(ipc.invoke("avatar_frame_open", {}));
    if (!("resolved" in p.open)) {
      return;
    }
    p.owner = p.open.resolved;
    for (;;) {
      const next = await outcome(
        ipc.invoke("avatar_frame_next", { ownerId: p.owner, afterSequence: p.ticks }),
      );
      if (!("resolved" in next)) {
        p.failure = next;
        return;
      }
      p.ticks = next.resolved.sequence;
      p.last = next.resolved;
    }
  };
  window.__drivenState = () => JSON.stringify({ pageId, hash: location.hash, outcomes, pacer });
}

if (driven) {
  setUpDriven();
} else {
  (role === "main" ? mainChecks() : developerChecks()).catch((e) => {
    const failure = JSON.stringify({ role, failure: String(e && e.stack ? e.stack : e) });
    if (role === "main") {
      window.__checkResults = failure;
    } else {
      emitTo("main", "check-report", JSON.parse(failure));
    }
  });
}
