// The USB panel's controller with a port whose calls the test settles and a clock it advances.
import { describe, expect, it } from "vitest";
import { CONNECTION_ID, usbStatus } from "../../test-support/device";
import { settle } from "../../test-support/deferred";
import { fakePort, manualClock, type PendingCall } from "../../test-support/fake-port";
import { validateUsbStatus } from "../../clients/device/snapshots";
import type { TessaryUsbPort } from "./ports";
import { TessaryUsbPanelController, type UsbPanelState } from "./usb-panel-controller";

const FIRST = "0a0b0c0d-0e0f-1011-1213-141516171819";
const connected = () => validateUsbStatus(usbStatus({ phase: "pairing_required" }));
const closed = () =>
  validateUsbStatus(usbStatus({ phase: "closed", connectionId: null, deviceId: null, bootId: null }));
const listed = () =>
  validateUsbStatus(usbStatus({ phase: "idle", connectionId: null, deviceId: null, bootId: null }));

function setUp() {
  const fake = fakePort<TessaryUsbPort>(["status", "scan", "connect", "disconnect"]);
  const published: UsbPanelState[] = [];
  const controller = new TessaryUsbPanelController(fake.port, (state) => published.push(state));
  return { ...fake, published, controller };
}

/** A controller whose status poll answered `snapshot`. */
async function polled(snapshot = connected()) {
  const fixture = setUp();
  void fixture.controller.poll();
  fixture.calls[0]!.resolve(snapshot);
  await settle();
  return fixture;
}

// Each row: what it shows, and its script.
const cases: ReadonlyArray<readonly [string, () => Promise<void>]> = [
  [
    "a connect resolving after dispose disconnects once and publishes nothing",
    async () => {
      const { controller, calls, sent, published } = setUp();
      void controller.connect(FIRST);
      controller.dispose();
      const seen = published.length;
      calls[0]!.resolve(connected());
      await settle();
      expect(sent()).toEqual([`connect ${FIRST}`, `disconnect ${CONNECTION_ID}`]);
      calls[1]!.fail("tessary_owner_busy");
      await settle();
      expect(published).toHaveLength(seen);
      expect(controller.state.busy).toBe(true);
    },
  ],
  [
    "a connect resolving after dispose without a connection disconnects nothing",
    async () => {
      const { controller, calls, sent } = setUp();
      void controller.connect(FIRST);
      controller.dispose();
      calls[0]!.resolve(closed());
      await settle();
      expect(sent()).toEqual([`connect ${FIRST}`]);
    },
  ],
  [
    "dispose disconnects a connected snapshot, ignoring its failure, and publishes nothing",
    async () => {
      const { controller, calls, sent, published } = await polled();
      const seen = published.length;
      controller.dispose();
      controller.dispose();
      calls[1]!.fail("tessary_owner_timeout");
      await settle();
      expect(sent()).toEqual(["status", `disconnect ${CONNECTION_ID}`]);
      expect(published).toHaveLength(seen);
      void controller.poll();
      void controller.scan();
      expect(calls).toHaveLength(2);
    },
  ],
  [
    "a poll held open while an operation starts and ends takes neither its answer nor its failure",
    async () => {
      const late: ReadonlyArray<(call: PendingCall) => void> = [
        (call) => call.resolve(connected()),
        (call) => call.fail("tessary_owner_busy"),
      ];
      for (const answer of late) {
        const { controller, calls } = setUp();
        void controller.poll();
        void controller.scan();
        calls[1]!.resolve(listed());
        await settle();
        answer(calls[0]!);
        await settle();
        expect(controller.state).toEqual({ snapshot: listed(), busy: false, error: null });
      }
    },
  ],
  [
    "a second operation while busy is ignored, and no poll starts while busy",
    async () => {
      const { controller, calls, sent } = await polled();
      void controller.disconnect();
      void controller.scan();
      void controller.connect(FIRST);
      void controller.disconnect();
      void controller.poll();
      expect(sent()).toEqual(["status", `disconnect ${CONNECTION_ID}`]);
      calls[1]!.resolve(closed());
      await settle();
      expect(controller.state).toEqual({ snapshot: closed(), busy: false, error: null });
      void controller.disconnect();
      expect(calls).toHaveLength(2);
    },
  ],
  [
    "three 500 ms ticks with status held pending give one call",
    async () => {
      const { controller, calls } = setUp();
      const clock = manualClock();
      void controller.poll();
      clock.every(500, () => void controller.poll());
      clock.advance(1500);
      expect(calls).toHaveLength(1);
      calls[0]!.resolve(connected());
      await settle();
      clock.advance(500);
      expect(calls).toHaveLength(2);
    },
  ],
  [
    "a failure becomes its device code (a malformed status tessary_owner_unavailable), cleared by the next poll",
    async () => {
      const { controller, calls, published } = setUp();
      void controller.scan();
      expect(published.at(-1)).toEqual({ snapshot: null, busy: true, error: null });
      calls[0]!.fail("tessary_snapshot_invalid");
      await settle();
      expect(published.at(-1)).toEqual({ snapshot: null, busy: false, error: "tessary_owner_unavailable" });
      void controller.poll();
      calls[1]!.fail("tessary_platform_unsupported");
      await settle();
      expect(controller.state.error).toBe("tessary_platform_unsupported");
      void controller.poll();
      calls[2]!.resolve(listed());
      await settle();
      expect(controller.state).toEqual({ snapshot: listed(), busy: false, error: null });
      expect(published.every((state) => Object.isFrozen(state))).toBe(true);
      expect(new Set(published).size).toBe(published.length);
    },
  ],
  [
    "disconnect without a connection sends nothing",
    async () => {
      const { controller, calls } = await polled(closed());
      await controller.disconnect();
      expect(calls).toHaveLength(1);
      expect(controller.state.busy).toBe(false);
    },
  ],
];

describe("TessaryUsbPanelController", () => {
  it.each(cases)("%s", async (_name, script) => {
    await script();
  });
});
