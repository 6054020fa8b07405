// The double against the client itself: its catalogue against the command table, and what it
// answers against what the real permission check and dispatcher answer for the same calls. Run by
// ctest, which names the client's test programs.
import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { AnimationPort, CATALOGUE, TessaryDevice, commandSpec, inProcessInvoke, useNativeDouble } from ".";

const printer = process.env.VELTARO_PAGE_FACTS ?? "";
const dravikInvoke = process.env.VELTARO_DRAVIK_INVOKE ?? "";

describe("catalogue", () => {
  it("has the command table's names and kinds, and platform_probe_report without a handler", () => {
    expect(printer, "VELTARO_PAGE_FACTS: the path of dravik_page_facts").not.toBe("");
    const table = JSON.parse(execFileSync(printer, ["commands"], { encoding: "utf8" })) as Array<{ name: string; kind: string }>;
    expect(table).toHaveLength(82);
    const own = CATALOGUE.filter((c) => c.kind === "sync" || c.kind === "async").map((c) => ({ name: c.name, kind: c.kind }));
    expect(own).toEqual(table);
    expect(commandSpec("platform_probe_report")?.kind).toBe("none");
  });
});

// Each row: window, page command name, and arguments (or a byte count) of one call.
const calls: ReadonlyArray<readonly [string, string, Record<string, unknown> | number]> = [
  ["main", "Runtime_capabilities", {}],
  ["main", "platform_probe_report", {}],
  ["developer", "platform_probe_report", {}],
  ["main", "plugin:event|emit", { event: "vq-dev-request" }],
  ["developer", "api_request", { request: {} }],
  ["developer", "dev_window_open", {}],
  ["main", "api_request", {}],
  ["main", "api_request", 3],
  ["main", "update_install", { expectedVersion: 3 }],
  ["main", "avatar_frame_next", { ownerId: "o", afterSequence: 1.5 }],
  ["main", "avatar_frame_next", { ownerId: "o", afterSequence: 4294967296 }],
  ["main", "animation_pcm_cancel", { ownerId: -1 }],
  ["main", "tessary_usb_local_jpeg", { connectionId: "c", jpeg: [255, 256] }],
  ["main", "tessary_usb_local_jpeg", { connectionId: "c", jpeg: "ffd8" }],
  ["main", "tessary_usb_disconnect", { connectionId: null }],
  ["main", "tessary_usb_local_start", { fps: "30" }],
  ["main", "avatar_renderer_probe_open", { protectActivity: "yes" }],
  // The animation port's refusals that need no animation pack, in the order it checks them.
  ["main", "animation_pcm_start", { inputRate: 7999, ownerId: 0 }],
  ["main", "animation_pcm_start", { inputRate: 24000, ownerId: 0, streamKind: "batch" }],
  ["main", "animation_pcm_start", { inputRate: 24000, streamKind: "realtime", ownerId: 1 }],
  ["main", "animation_pcm_start", { inputRate: 24000, initialHistory: { source: [], face: [] } }],
  [
    "main",
    "animation_pcm_start",
    { inputRate: 24000, ownerId: 1, generationConfig: { bodySteps: 4, faceSteps: 4, bodyStyle: 83, faceStyle: 0, seed: 0 } },
  ],
  [
    "main",
    "animation_pcm_start",
    {
      inputRate: 24000,
      ownerId: 1,
      generationConfig: { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 },
      initialHistory: { source: [1], face: [] },
    },
  ],
  ["main", "animation_pcm_start", { inputRate: 7999, generationConfig: [4, 4, 8] }],
  ["main", "animation_pcm_start", { inputRate: 7999, generationConfig: { seed: 1, prompt: "x" } }],
  [
    "main",
    "animation_pcm_start",
    { inputRate: 7999, generationConfig: { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: 2 ** 31 } },
  ],
  ["main", "animation_pcm_start", { inputRate: 7999, initialHistory: { source: [1, 3.5e38], face: [] } }],
  ["main", "animation_pcm_start", { inputRate: 7999, initialHistory: { source: "x", face: [] } }],
  ["main", "animation_pcm_push_pose", 6],
  ["main", "animation_pcm_push_pose", 16388],
  ["main", "animation_pcm_push", 4096],
  ["main", "animation_pcm_drain_pose", { ownerId: 1 }],
  ["main", "animation_pcm_source_tail", 30751],
  ["main", "animation_pcm_cancel", { ownerId: 3 }],
  ["main", "probe_bytes", {}],
  ["main", "probe_bytes", 65537],
  // The device link as this platform answers it, and the pairing request reader's refusals.
  ["main", "tessary_usb_status", {}],
  ["main", "tessary_usb_scan", {}],
  ["main", "tessary_usb_disconnect", { connectionId: "X" }],
  ["main", "tessary_pairing_view_open", { request: { connectionId: "X" } }],
  ["main", "tessary_pairing_view_status", { request: ["X"] }],
  ["main", "tessary_pairing_view_open", { request: { connectionId: 5 } }],
  ["main", "tessary_pairing_view_open", { request: { x: 1, connectionId: 5 } }],
  ["main", "tessary_pairing_view_open", { request: ["a", "b"] }],
  ["main", "tessary_pairing_view_open", { request: null }],
  ["main", "tessary_pairing_view_status", { request: [] }],
  // The record the double answers by default is this build's.
  ["developer", "runtime_capabilities", {}],
];

/** What the client answers, in the double's terms. */
function nativeAnswer(window: string, command: string, args: Record<string, unknown> | number) {
  const nativeName = commandSpec(command)?.nativeName ?? command;
  const payload = typeof args === "number" ? ["--bytes", String(args)] : ["--json", JSON.stringify(args)];
  const line = execFileSync(dravikInvoke, ["--window", window, ...payload, nativeName], { encoding: "utf8" }).trim();
  const [kind, ...rest] = line.split(": ");
  const text = rest.join(": ");
  return kind === "refused" ? { rejected: text } : kind === "rejected" ? { rejected: JSON.parse(text) as unknown } : { resolved: JSON.parse(text) as unknown };
}

describe("refusals and answers", () => {
  it.each(calls)("%s %s %j", async (window, command, args) => {
    expect(dravikInvoke, "VELTARO_DRAVIK_INVOKE: the path of dravik_invoke").not.toBe("");
    const double = useNativeDouble();
    new AnimationPort(double);
    new TessaryDevice(double);
    const body = typeof args === "number" ? new Uint8Array(args) : args;
    const ours = await inProcessInvoke(double, window)(command, body).then(
      (resolved) => ({ resolved }),
      (rejected: unknown) => ({ rejected }),
    );
    expect(ours).toEqual(nativeAnswer(window, command, args));
  });
});
