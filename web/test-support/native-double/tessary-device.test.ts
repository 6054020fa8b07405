// The double's device link: this platform's answers, the scripted device's refusals, and the
// failures, delays and held calls a test can ask of it.
import { describe, expect, it, vi } from "vitest";
import { SignInModel, TessaryDevice, inProcessInvoke, useNativeDouble, viewSnapshot } from ".";

const FIRST = "0a0b0c0d-0e0f-1011-1213-141516171819";
const SECOND = "1a1b1c1d-1e1f-2021-2223-242526272829";

async function outcome(promise: Promise<unknown>): Promise<unknown> {
  return promise.then(
    (resolved) => ({ resolved }),
    (rejected: unknown) => ({ rejected }),
  );
}

describe("this platform's answers", () => {
  // Each row: signed in, window, command, arguments, and the answer.
  const rows: ReadonlyArray<readonly [boolean, string, string, Record<string, unknown>, unknown]> = [
    [true, "main", "tessary_usb_status", {}, { rejected: "tessary_platform_unsupported" }],
    [true, "main", "tessary_usb_scan", {}, { rejected: "tessary_platform_unsupported" }],
    [true, "main", "tessary_usb_disconnect", { connectionId: "X" }, { rejected: "tessary_platform_unsupported" }],
    [true, "main", "tessary_usb_connect", { candidateId: FIRST }, { rejected: "tessary_platform_unsupported" }],
    [false, "main", "tessary_usb_connect", { candidateId: "X" }, { rejected: "tessary_login_required" }],
    [false, "main", "tessary_pairing_view_open", { request: { connectionId: "X" } }, { rejected: "tessary_platform_unsupported" }],
    [true, "main", "tessary_pairing_start", { request: { viewId: FIRST } }, { rejected: "tessary_platform_unsupported" }],
    [true, "main", "tessary_pairing_view_close", { request: { connectionId: FIRST } },
      { rejected: "invalid args `request` for command `tessary_pairing_view_close`: unknown key `connectionId`" }],
    [true, "main", "tessary_pairing_confirm", { request: [FIRST] }, { rejected: "tessary_platform_unsupported" }],
    [true, "developer", "tessary_pairing_view_status", { request: { viewId: FIRST } },
      { rejected: "command tessary_pairing_view_status is not allowed for the window labelled developer" }],
    [true, "main", "tessary_usb_local_status", {}, { rejected: "tessary_platform_unsupported" }],
    [false, "main", "tessary_usb_local_start", { connectionId: FIRST, avatarName: "角色", fps: 25 }, { rejected: "tessary_login_required" }],
    [true, "main", "tessary_usb_local_jpeg", { connectionId: FIRST, jpeg: [] }, { rejected: "tessary_local_invalid" }],
    [true, "main", "tessary_usb_local_jpeg", { connectionId: FIRST, jpeg: new Array(61_441).fill(0) }, { rejected: "tessary_local_invalid" }],
    [true, "main", "tessary_usb_local_jpeg", { connectionId: FIRST, jpeg: new Array(61_440).fill(0) }, { rejected: "tessary_platform_unsupported" }],
    [true, "main", "tessary_usb_local_pcm", { connectionId: FIRST, responseId: "r", sampleOffset: 0, pcm: new Array(959).fill(0) },
      { rejected: "tessary_local_invalid" }],
    [true, "main", "tessary_usb_local_pcm", { connectionId: FIRST, responseId: "r", sampleOffset: 0, pcm: new Array(960).fill(0) },
      { rejected: "tessary_media_permission_denied" }],
    [false, "main", "tessary_usb_local_test_confirm", { connectionId: FIRST, ticket: 1 }, { rejected: "tessary_media_permission_denied" }],
    [true, "main", "tessary_usb_producer_report", { connectionId: FIRST, ticket: 1, report: {} }, { rejected: "tessary_media_permission_denied" }],
  ];
  it.each(rows)("signed in %s, %s: %s %j", async (signedIn, window, command, args, answer) => {
    const double = useNativeDouble();
    const signIn = new SignInModel(double);
    if (signedIn) {
      signIn.installed = { token: "t", identity: {} };
    }
    new TessaryDevice(double, { signIn });
    expect(await outcome(inProcessInvoke(double, window)(command, args))).toEqual(answer);
  });
});

describe("a scripted device", () => {
  function scripted() {
    const double = useNativeDouble();
    const device = new TessaryDevice(double, {
      scripted: { devices: [{ id: FIRST, available: true }, { id: SECOND, available: false }], connectedPhase: "service_incomplete" },
    });
    return { double, device, invoke: inProcessInvoke(double) };
  }

  it("refuses what an owner would, and a view outlives neither a newer view nor its connection", async () => {
    const { device, invoke } = scripted();
    expect(await outcome(invoke("tessary_usb_connect", { candidateId: FIRST }))).toEqual({ rejected: "tessary_device_changed" });
    await invoke("tessary_usb_scan", {});
    expect(await outcome(invoke("tessary_usb_connect", { candidateId: SECOND }))).toEqual({ rejected: "tessary_device_in_use" });
    expect(await outcome(invoke("tessary_usb_connect", { candidateId: FIRST.toUpperCase() }))).toEqual({
      rejected: "tessary_invalid_selection",
    });
    const status = (await invoke("tessary_usb_connect", { candidateId: FIRST })) as Record<string, unknown>;
    expect(status).toMatchObject({ phase: "service_incomplete", connectionId: device.status.connectionId });
    const connectionId = status.connectionId as string;

    const open = () => invoke("tessary_pairing_view_open", { request: { connectionId } }) as Promise<{ viewId: string }>;
    const first = await open();
    const second = await open();
    expect(await outcome(invoke("tessary_pairing_view_status", { request: { viewId: first.viewId } }))).toEqual({
      rejected: "tessary_pairing_stale_view",
    });
    await invoke("tessary_pairing_start", { request: { viewId: second.viewId } });
    expect(await outcome(invoke("tessary_pairing_start", { request: { viewId: second.viewId } }))).toEqual({
      rejected: "tessary_owner_busy",
    });
    expect(await outcome(invoke("tessary_pairing_confirm", { request: { viewId: second.viewId } }))).toEqual({
      rejected: "tessary_pairing_unavailable",
    });
    await invoke("tessary_usb_disconnect", { connectionId });
    expect(await invoke("tessary_pairing_view_status", { request: { viewId: second.viewId } })).toEqual(
      viewSnapshot(second.viewId, "inactive", null),
    );
    expect(await outcome(open())).toEqual({ rejected: "tessary_auth_changed" });
  });

  it("fails, waits and holds as the test asks", async () => {
    const { device, invoke } = scripted();
    device.fail("tessary_usb_scan", "tessary_owner_busy", 2);
    expect(await outcome(invoke("tessary_usb_scan", {}))).toEqual({ rejected: "tessary_owner_busy" });
    expect(await outcome(invoke("tessary_usb_scan", {}))).toEqual({ rejected: "tessary_owner_busy" });
    expect(await invoke("tessary_usb_scan", {})).toMatchObject({ devices: [{ id: FIRST }, { id: SECOND }] });

    // The delay is a timer: on the test's own clock, the answer waits exactly its 20 ms however
    // slowly the machine runs the test.
    vi.useFakeTimers();
    try {
      device.delay("tessary_usb_status", 20);
      let answered = false;
      const delayed = invoke("tessary_usb_status", {}).then(() => (answered = true));
      await vi.advanceTimersByTimeAsync(19);
      expect(answered).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      await delayed;
      expect(answered).toBe(true);
    } finally {
      vi.useRealTimers();
    }

    const hold = device.hold("tessary_usb_connect");
    const held = invoke("tessary_usb_connect", { candidateId: FIRST });
    await hold.until(1);
    expect(device.status.connectionId).toBeNull();
    hold.release(device.answer);
    expect(await held).toMatchObject({ connectionId: device.status.connectionId });
    device.unhold("tessary_usb_connect");
    expect(await outcome(invoke("tessary_usb_connect", { candidateId: SECOND }))).toEqual({ rejected: "tessary_device_in_use" });
  });
});

describe("a scripted device's local stream", () => {
  it("moves through the phases the test sets, takes pictures, audio and reports only while live, and ends with the link", async () => {
    const double = useNativeDouble();
    const device = new TessaryDevice(double, {
      scripted: { devices: [{ id: FIRST, available: true }], localFormat: { width: 320, height: 240, fps: 20, maxEncodedBytes: 30_000 } },
      previewBuild: true,
    });
    const invoke = inProcessInvoke(double);
    await invoke("tessary_usb_scan", {});
    const { connectionId } = (await invoke("tessary_usb_connect", { candidateId: FIRST })) as { connectionId: string };
    const jpeg = { connectionId, jpeg: [255, 216, 255, 217] };
    expect(await outcome(invoke("tessary_usb_local_start", { connectionId: SECOND, avatarName: "角色", fps: 20 }))).toEqual({
      rejected: "tessary_stale_connection",
    });
    await invoke("tessary_usb_local_start", { connectionId, avatarName: "角色", fps: 20 });
    expect(await invoke("tessary_usb_local_status", {})).toMatchObject({ phase: "negotiating", connectionId, ticket: 1, width: 0 });
    expect(await outcome(invoke("tessary_usb_local_jpeg", jpeg))).toEqual({ rejected: "tessary_local_not_ready" });

    device.setLocalPhase("consent");
    expect(await outcome(invoke("tessary_usb_local_test_confirm", { connectionId, ticket: 2 }))).toEqual({
      rejected: "tessary_local_not_ready",
    });
    await invoke("tessary_usb_local_test_confirm", { connectionId, ticket: 1 });
    expect(await outcome(invoke("tessary_usb_producer_report", { connectionId, ticket: 1, report: {} }))).toEqual({
      rejected: "tessary_local_not_ready",
    });

    device.setLocalPhase("live");
    expect(await invoke("tessary_usb_local_status", {})).toMatchObject({
      phase: "live", width: 320, height: 240, fps: 20, maxEncodedBytes: 30_000,
    });
    device.fail("tessary_usb_local_jpeg", "tessary_local_busy");
    expect(await outcome(invoke("tessary_usb_local_jpeg", jpeg))).toEqual({ rejected: "tessary_local_busy" });
    await invoke("tessary_usb_local_jpeg", jpeg);
    expect(await invoke("tessary_usb_local_input", { connectionId })).toBeNull();
    expect(await invoke("tessary_usb_local_audio_begin", { connectionId, responseId: "r", cancelResponseId: null })).toMatchObject({
      audioGeneration: 1, audioReady: true,
    });
    await invoke("tessary_usb_local_pcm", { connectionId, responseId: "r", sampleOffset: 0, pcm: new Array(960).fill(0) });
    const first = await invoke("tessary_usb_producer_report", { connectionId, ticket: 1, report: { generation: 1 } });
    const second = await invoke("tessary_usb_producer_report", { connectionId, ticket: 1, report: { generation: 2 } });
    expect(device.reports).toEqual([
      { ticket: 1, report: { generation: 1 }, receipt: first },
      { ticket: 1, report: { generation: 2 }, receipt: second },
    ]);
    expect(second).toBeGreaterThanOrEqual(first as number);
    expect(await invoke("tessary_usb_local_status", {})).toMatchObject({ sentFrames: 1, deviceFrames: 1, playbackSamples: "480" });

    await invoke("tessary_usb_disconnect", { connectionId });
    expect(await invoke("tessary_usb_local_status", {})).toMatchObject({ phase: "closed", audioReady: false });
    expect(await outcome(invoke("tessary_usb_local_input", { connectionId }))).toEqual({ rejected: "tessary_local_not_ready" });
  });
});
