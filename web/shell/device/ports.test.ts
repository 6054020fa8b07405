// The USB and pairing ports against the native double: what each sends, that ids are checked
// before anything is sent, that replies are validated, and the codes failures end as.
import { describe, expect, it } from "vitest";
import { usbStatus } from "../../test-support/device";
import {
  TessaryDevice,
  inProcessInvoke,
  reject,
  useNativeDouble,
  value,
  viewSnapshot,
} from "../../test-support/native-double";
import { plainRejectionCode } from "../../test-support/rejection";
import { createTessaryPairingPort, createTessaryUsbPort } from "./ports";

const FIRST = "0a0b0c0d-0e0f-1011-1213-141516171819";
const SECOND = "1a1b1c1d-1e1f-2021-2223-242526272829";

function scripted() {
  const double = useNativeDouble();
  const device = new TessaryDevice(double, {
    scripted: { devices: [{ id: FIRST, available: true }, { id: SECOND, available: false }] },
  });
  const invoke = inProcessInvoke(double);
  return { double, device, usb: createTessaryUsbPort(invoke), pairing: createTessaryPairingPort(invoke) };
}

const sent = (double: ReturnType<typeof useNativeDouble>) =>
  double.calls.map((call) => [call.command, call.args]);

describe("the ports against a scripted device", () => {
  it("send each command with its arguments and answer the validated snapshots", async () => {
    const { double, device, usb, pairing } = scripted();
    expect((await usb.status()).phase).toBe("idle");
    expect((await usb.scan()).devices.map((entry) => entry.label)).toEqual(["Tessary USB 1", "Tessary USB 2"]);
    const connected = await usb.connect(FIRST);
    const connectionId = connected.connectionId!;
    expect(connected.phase).toBe("pairing_required");

    const view = await pairing.open(connectionId);
    expect(view).toMatchObject({ phase: "ready", canPair: true });
    expect((await pairing.start(view.viewId)).phase).toBe("starting");
    device.setPairingPhase("compare", [49, 50, 51, 52, 53, 54]);
    expect((await pairing.status(view.viewId)).code).toEqual([49, 50, 51, 52, 53, 54]);
    expect((await pairing.confirm(view.viewId)).phase).toBe("waiting_device");
    expect((await pairing.close(view.viewId)).phase).toBe("closed");
    expect((await usb.disconnect(connectionId)).phase).toBe("closed");

    const viewKey = { request: { viewId: view.viewId } };
    expect(sent(double)).toEqual([
      ["tessary_usb_status", {}],
      ["tessary_usb_scan", {}],
      ["tessary_usb_connect", { candidateId: FIRST }],
      ["tessary_pairing_view_open", { request: { connectionId } }],
      ["tessary_pairing_start", viewKey],
      ["tessary_pairing_view_status", viewKey],
      ["tessary_pairing_confirm", viewKey],
      ["tessary_pairing_view_close", viewKey],
      ["tessary_usb_disconnect", { connectionId }],
    ]);
  });

  const ids: ReadonlyArray<readonly [string, string]> = [
    ["upper-case hex", FIRST.toUpperCase()],
    ["braces", `{${FIRST}}`],
    ["32 digits", FIRST.replaceAll("-", "")],
    ["a urn prefix", `urn:uuid:${FIRST}`],
    ["nothing", ""],
  ];
  it.each(ids)("refuse an id written with %s before sending anything", async (_name, id) => {
    const { double, usb, pairing } = scripted();
    const calls: ReadonlyArray<Promise<unknown>> = [
      usb.connect(id),
      usb.disconnect(id),
      pairing.open(id),
      pairing.status(id),
      pairing.start(id),
      pairing.confirm(id),
      pairing.close(id),
    ];
    for (const call of calls) {
      expect(await plainRejectionCode(call)).toBe("tessary_invalid_selection");
    }
    expect(double.calls).toEqual([]);
  });
});

describe("the ports' failures", () => {
  it("on this platform end as the platform's code", async () => {
    const double = useNativeDouble();
    new TessaryDevice(double);
    const invoke = inProcessInvoke(double);
    const usb = createTessaryUsbPort(invoke);
    const pairing = createTessaryPairingPort(invoke);
    for (const call of [usb.status(), usb.scan(), usb.connect(FIRST), usb.disconnect(FIRST), pairing.open(FIRST), pairing.close(FIRST)]) {
      expect(await plainRejectionCode(call)).toBe("tessary_platform_unsupported");
    }
  });

  it("USB: a malformed status is tessary_snapshot_invalid, an unknown code tessary_owner_unavailable", async () => {
    const double = useNativeDouble();
    const usb = createTessaryUsbPort(inProcessInvoke(double));
    double.on("tessary_usb_status", value(usbStatus({ mediaEnabled: true })));
    expect(await plainRejectionCode(usb.status())).toBe("tessary_snapshot_invalid");
    double.on("tessary_usb_scan", reject("tessary_pairing_stale_view"));
    expect(await plainRejectionCode(usb.scan())).toBe("tessary_owner_unavailable");
  });

  it("pairing: a malformed snapshot is tessary_pairing_snapshot_invalid, an unknown code tessary_pairing_unavailable", async () => {
    const double = useNativeDouble();
    const pairing = createTessaryPairingPort(inProcessInvoke(double));
    double.on("tessary_pairing_view_status", value({ ...viewSnapshot(FIRST, "starting", null), canPair: true }));
    expect(await plainRejectionCode(pairing.status(FIRST))).toBe("tessary_pairing_snapshot_invalid");
    double.on("tessary_pairing_start", reject("tessary_owner_timeout"));
    expect(await plainRejectionCode(pairing.start(FIRST))).toBe("tessary_pairing_unavailable");
    double.on("tessary_pairing_view_close", reject("tessary_pairing_stale_view"));
    expect(await plainRejectionCode(pairing.close(FIRST))).toBe("tessary_pairing_stale_view");
  });
});
