// The device commands over the native double: what each sends, what the page checks before it
// sends anything, and how answers and failures come back.
import { afterEach, describe, expect, it, vi } from "vitest";
import { CONNECTION_ID, localStatus, usbStatus } from "../../test-support/device";
import { inProcessInvoke, refuse, reject, useNativeDouble, value } from "../../test-support/native-double";
import { createDeviceClient } from "./commands";
import { IDLE_LOCAL_STATUS } from "./snapshots";

afterEach(() => {
  vi.unstubAllGlobals();
});

function setup(inShell = true) {
  const double = useNativeDouble();
  const client = createDeviceClient(inProcessInvoke(double), { inShell: () => inShell });
  return { double, client };
}

/** The code a device call fails with. */
async function codeOf(promise: Promise<unknown>): Promise<string> {
  const failure: unknown = await promise.then(
    () => "resolved",
    (error: unknown) => error,
  );
  expect(failure).toBeInstanceOf(Error);
  return (failure as Error).message;
}

describe("status reads", () => {
  it("answer the validated snapshots", async () => {
    const { double, client } = setup();
    double.on("tessary_usb_status", value(usbStatus()));
    double.on("tessary_usb_local_status", value(localStatus()));
    expect(await client.usbStatus()).toEqual(usbStatus());
    expect(await client.localStatus()).toEqual(localStatus());
    expect(double.calls.map((call) => [call.command, call.args])).toEqual([
      ["tessary_usb_status", {}],
      ["tessary_usb_local_status", {}],
    ]);
  });

  it("refuse malformed snapshots with their own codes", async () => {
    const { double, client } = setup();
    double.on("tessary_usb_status", value(usbStatus({ mediaEnabled: true })));
    double.on("tessary_usb_local_status", value(localStatus({ ticket: 0 })));
    expect(await codeOf(client.usbStatus())).toBe("tessary_snapshot_invalid");
    expect(await codeOf(client.localStatus())).toBe("tessary_local_invalid");
  });

  // Each row: how the command fails, and the code the page sees.
  it.each([
    ["a device code", reject("tessary_platform_unsupported"), "tessary_platform_unsupported"],
    ["a code of no device family", reject("tessary_pairing_inactive"), "tessary_owner_unavailable"],
    ["a page-only code", reject("tessary_snapshot_invalid"), "tessary_owner_unavailable"],
    ["a refusal of the shell", refuse("command tessary_usb_status not found"), "tessary_owner_unavailable"],
  ] as const)("turn %s into its device code", async (_name, answer, code) => {
    const { double, client } = setup();
    double.on("tessary_usb_status", answer);
    expect(await codeOf(client.usbStatus())).toBe(code);
  });

  it("read the local status as idle outside the shell, without a call", async () => {
    const { double, client } = setup(false);
    expect(await client.localStatus()).toBe(IDLE_LOCAL_STATUS);
    expect(double.calls).toEqual([]);
  });
});

describe("starting local media", () => {
  it.each([24, 0, 25.5, "25"])("refuses %j frames per second before any call", async (fps) => {
    const { double, client } = setup();
    expect(await codeOf(client.startLocal("Nira", fps as number))).toBe("tessary_local_invalid");
    expect(double.calls).toEqual([]);
  });

  // Each row: a USB status that is no connected link to a known device.
  it.each([
    ["idle", usbStatus({ phase: "idle", connectionId: null, deviceId: null, bootId: null })],
    ["closed", usbStatus({ phase: "closed" })],
    ["failed", usbStatus({ phase: "failed" })],
    ["without a connection", usbStatus({ connectionId: null })],
    ["without a device id", usbStatus({ deviceId: null, bootId: null })],
  ])("is not ready on a USB status %s, and sends only the status read", async (_name, status) => {
    const { double, client } = setup();
    double.on("tessary_usb_status", value(status));
    expect(await codeOf(client.startLocal("Nira", 25))).toBe("tessary_local_not_ready");
    expect(double.calls.map((call) => call.command)).toEqual(["tessary_usb_status"]);
  });

  it("starts on the connected link and answers its connection id", async () => {
    const { double, client } = setup();
    double.on("tessary_usb_status", value(usbStatus()));
    double.on("tessary_usb_local_start", value(usbStatus()));
    for (const fps of [20, 25, 30]) {
      expect(await client.startLocal("角色", fps)).toBe(CONNECTION_ID);
    }
    expect(double.callsOf("tessary_usb_local_start").map((call) => call.args)).toEqual(
      [20, 25, 30].map((fps) => ({ connectionId: CONNECTION_ID, avatarName: "角色", fps })),
    );
  });

  it("passes on a failed status read or start", async () => {
    const { double, client } = setup();
    double.on("tessary_usb_status", reject("tessary_platform_unsupported"));
    expect(await codeOf(client.startLocal("Nira", 30))).toBe("tessary_platform_unsupported");
    double.on("tessary_usb_status", value(usbStatus()));
    double.on("tessary_usb_local_start", reject("tessary_local_start_rejected"));
    expect(await codeOf(client.startLocal("Nira", 30))).toBe("tessary_local_start_rejected");
  });
});

describe("pictures", () => {
  it("sends the JPEG as an array of byte values, and answers false when the device is busy", async () => {
    const { double, client } = setup();
    double.on("tessary_usb_local_jpeg", value(usbStatus()));
    expect(await client.sendJpeg(CONNECTION_ID, new Uint8Array([0xff, 0xd8, 0, 0xff, 0xd9]))).toBe(true);
    expect(double.calls[0]!.args).toEqual({ connectionId: CONNECTION_ID, jpeg: [255, 216, 0, 255, 217] });
    double.on("tessary_usb_local_jpeg", reject("tessary_local_busy"));
    expect(await client.sendJpeg(CONNECTION_ID, new Uint8Array([1]))).toBe(false);
    double.on("tessary_usb_local_jpeg", reject("tessary_local_invalid"));
    expect(await codeOf(client.sendJpeg(CONNECTION_ID, new Uint8Array(0)))).toBe("tessary_local_invalid");
  });
});

describe("producer report", () => {
  const report = { generation: 2, ticks: 10 };

  it("adds the document's visibility and answers the receipt", async () => {
    const { double, client } = setup();
    double.on("tessary_usb_producer_report", value(0));
    expect(await client.producerReport(CONNECTION_ID, 7, report)).toBe(0);
    vi.stubGlobal("document", { visibilityState: "hidden" });
    double.on("tessary_usb_producer_report", value(1234));
    expect(await client.producerReport(CONNECTION_ID, 7, { ...report, visibility: "visible" })).toBe(1234);
    expect(double.calls.map((call) => call.args)).toEqual([
      { connectionId: CONNECTION_ID, ticket: 7, report: { ...report, visibility: "visible" } },
      { connectionId: CONNECTION_ID, ticket: 7, report: { ...report, visibility: "hidden" } },
    ]);
  });

  it.each([-1, 1.5, "3", null, 2 ** 53])("refuses a receipt of %j", async (receipt) => {
    const { double, client } = setup();
    double.on("tessary_usb_producer_report", value(receipt));
    expect(await codeOf(client.producerReport(CONNECTION_ID, 7, report))).toBe("tessary_diagnostic_receipt_invalid");
  });
});

describe("disconnect and test confirmation", () => {
  it("send the connection and ticket, and pass failures on", async () => {
    const { double, client } = setup();
    double.on("tessary_usb_disconnect", value(usbStatus({ phase: "closed" })));
    double.on("tessary_usb_local_test_confirm", value(usbStatus()));
    await client.disconnect(CONNECTION_ID);
    await client.confirmTest(CONNECTION_ID, 1);
    await client.confirmTest(CONNECTION_ID, 4_294_967_295);
    double.on("tessary_usb_local_test_confirm", reject("tessary_media_permission_denied"));
    expect(await codeOf(client.confirmTest(CONNECTION_ID, 7))).toBe("tessary_media_permission_denied");
    expect(double.calls.map((call) => [call.command, call.args])).toEqual([
      ["tessary_usb_disconnect", { connectionId: CONNECTION_ID }],
      ["tessary_usb_local_test_confirm", { connectionId: CONNECTION_ID, ticket: 1 }],
      ["tessary_usb_local_test_confirm", { connectionId: CONNECTION_ID, ticket: 4_294_967_295 }],
      ["tessary_usb_local_test_confirm", { connectionId: CONNECTION_ID, ticket: 7 }],
    ]);
  });

  it.each([0, 4_294_967_296, 1.5, -1])("refuses ticket %j before any call", async (ticket) => {
    const { double, client } = setup();
    expect(await codeOf(client.confirmTest(CONNECTION_ID, ticket))).toBe("tessary_local_invalid");
    expect(double.calls).toEqual([]);
  });
});
