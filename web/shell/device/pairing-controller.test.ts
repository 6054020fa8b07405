// The pairing controller with a port whose calls the test settles and a clock it advances: the
// order of closes and opens on its chain, the to-close set, and which answers it takes.
import { describe, expect, it } from "vitest";
import { viewSnapshot } from "../../test-support/native-double";
import { settle } from "../../test-support/deferred";
import { fakePort, manualClock } from "../../test-support/fake-port";
import { TessaryPairingController, type PairingPanelState } from "./pairing-controller";
import { validatePairingSnapshot } from "./pairing-snapshot";
import type { TessaryPairingPort } from "./ports";

const A = "aaaaaaaa-0000-4000-8000-000000000001";
const B = "bbbbbbbb-0000-4000-8000-000000000002";
const VA = "0a000000-0000-4000-8000-00000000000a";
const VB = "0b000000-0000-4000-8000-00000000000b";
const VC = "0c000000-0000-4000-8000-00000000000c";
const DIGITS = [49, 50, 51, 52, 53, 54];

const view = (viewId: string, phase = "ready") =>
  validatePairingSnapshot(viewSnapshot(viewId, phase, DIGITS));

function setUp() {
  const fake = fakePort<TessaryPairingPort>(["open", "status", "start", "confirm", "close"]);
  const published: PairingPanelState[] = [];
  const controller = new TessaryPairingController(fake.port, (state) => published.push(state));
  return { ...fake, published, controller };
}

/** Runs `action` and lets the chain reach its next call of the port. */
async function run(action: () => Promise<void>): Promise<void> {
  void action();
  await settle();
}

/** A controller showing view VA of connection A, in `phase`. */
async function showing(phase = "ready") {
  const fixture = setUp();
  await run(() => fixture.controller.show(A));
  fixture.calls[0]!.resolve(view(VA, phase));
  await settle();
  expect(fixture.controller.state).toEqual({ view: view(VA, phase), busy: false, error: null });
  return fixture;
}

// Each row: what it shows, and its script.
const cases: ReadonlyArray<readonly [string, () => Promise<void>]> = [
  [
    "show(A) then show(B) before A's view arrives: A's view is closed on arrival, B's opens after",
    async () => {
      const { controller, calls, sent } = setUp();
      await run(() => controller.show(A));
      await run(() => controller.show(B));
      expect(controller.state).toEqual({ view: null, busy: true, error: null });
      calls[0]!.resolve(view(VA));
      await settle();
      expect(sent()).toEqual([`open ${A}`, `close ${VA}`]);
      expect(controller.state.view).toBeNull();
      calls[1]!.resolve(view(VA, "closed"));
      await settle();
      expect(sent()).toEqual([`open ${A}`, `close ${VA}`, `open ${B}`]);
      calls[2]!.resolve(view(VB));
      await settle();
      expect(controller.state).toEqual({ view: view(VB), busy: false, error: null });
    },
  ],
  [
    "a shown view is closed before the next opens, and show(null) only closes",
    async () => {
      const { controller, calls, sent } = await showing();
      await run(() => controller.show(B));
      expect(controller.state).toEqual({ view: null, busy: true, error: null });
      calls[1]!.resolve(view(VA, "closed"));
      await settle();
      calls[2]!.resolve(view(VB));
      await settle();
      await run(() => controller.show(null));
      expect(controller.state).toEqual({ view: null, busy: false, error: null });
      calls[3]!.resolve(view(VB, "closed"));
      await run(() => controller.show(null));
      expect(sent()).toEqual([`open ${A}`, `close ${VA}`, `open ${B}`, `close ${VB}`]);
    },
  ],
  [
    "a close answered as a stale view counts as closed",
    async () => {
      const { controller, calls, sent } = await showing();
      await run(() => controller.show(B));
      calls[1]!.fail("tessary_pairing_stale_view");
      await settle();
      calls[2]!.resolve(view(VB));
      await settle();
      expect(sent()).toEqual([`open ${A}`, `close ${VA}`, `open ${B}`]);
      expect(controller.state).toEqual({ view: view(VB), busy: false, error: null });
    },
  ],
  [
    "another close error shows tessary_pairing_cleanup_unconfirmed until retry succeeds",
    async () => {
      const { controller, calls, sent } = await showing();
      await run(() => controller.show(B));
      calls[1]!.fail("tessary_owner_busy");
      await settle();
      expect(controller.state).toEqual({ view: null, busy: false, error: "tessary_pairing_cleanup_unconfirmed" });
      await run(() => controller.poll());
      await run(() => controller.retry());
      expect(controller.state).toEqual({ view: null, busy: true, error: null });
      calls[2]!.fail("tessary_pairing_snapshot_invalid");
      await settle();
      expect(controller.state.error).toBe("tessary_pairing_cleanup_unconfirmed");
      await run(() => controller.retry());
      calls[3]!.resolve(view(VA, "closed"));
      await settle();
      calls[4]!.resolve(view(VB));
      await settle();
      expect(sent()).toEqual([`open ${A}`, `close ${VA}`, `close ${VA}`, `close ${VA}`, `open ${B}`]);
      expect(controller.state).toEqual({ view: view(VB), busy: false, error: null });
    },
  ],
  [
    "retry replaces an inactive view of the same connection, which show alone does not",
    async () => {
      const { controller, calls, sent } = await showing("inactive");
      await run(() => controller.show(A));
      expect(calls).toHaveLength(1);
      await run(() => controller.retry());
      calls[1]!.resolve(view(VA, "closed"));
      await settle();
      calls[2]!.resolve(view(VB));
      await settle();
      expect(sent()).toEqual([`open ${A}`, `close ${VA}`, `open ${A}`]);
      expect(controller.state.view?.viewId).toBe(VB);
    },
  ],
  [
    "an open that fails shows its code: a pairing code stays, anything else is unavailable",
    async () => {
      const { controller, calls } = setUp();
      await run(() => controller.show(A));
      calls[0]!.fail("tessary_platform_unsupported");
      await settle();
      expect(controller.state).toEqual({ view: null, busy: false, error: "tessary_platform_unsupported" });
      await run(() => controller.retry());
      calls[1]!.fail("tessary_pairing_snapshot_invalid");
      await settle();
      expect(controller.state.error).toBe("tessary_pairing_unavailable");
    },
  ],
  [
    "a start reply for another view is tessary_pairing_stale_view, and the view stays",
    async () => {
      const { controller, calls, sent } = await showing();
      await run(() => controller.start());
      await run(() => controller.start());
      expect(controller.state.busy).toBe(true);
      calls[1]!.resolve(view(VC, "starting"));
      await settle();
      expect(sent()).toEqual([`open ${A}`, `start ${VA}`]);
      expect(controller.state).toEqual({ view: view(VA), busy: false, error: "tessary_pairing_stale_view" });
    },
  ],
  [
    "start and confirm only where the view allows them; their replies become the view",
    async () => {
      const { controller, calls, sent } = await showing("starting");
      await run(() => controller.start());
      await run(() => controller.confirm());
      expect(calls).toHaveLength(1);
      await run(() => controller.poll());
      calls[1]!.resolve(view(VA, "compare"));
      await settle();
      await run(() => controller.start());
      await run(() => controller.confirm());
      calls[2]!.resolve(view(VA, "waiting_device"));
      await settle();
      expect(sent()).toEqual([`open ${A}`, `status ${VA}`, `confirm ${VA}`]);
      expect(controller.state).toEqual({ view: view(VA, "waiting_device"), busy: false, error: null });
    },
  ],
  [
    "a poll held while a start runs overwrites neither the start's reply nor its failure",
    async () => {
      const { controller, calls } = await showing();
      await run(() => controller.poll());
      await run(() => controller.start());
      calls[2]!.resolve(view(VA, "starting"));
      await settle();
      calls[1]!.resolve(view(VA));
      await settle();
      expect(controller.state.view?.phase).toBe("starting");

      await run(() => controller.poll());
      calls[3]!.resolve(view(VA, "ready"));
      await settle();
      await run(() => controller.poll());
      await run(() => controller.start());
      calls[5]!.fail("tessary_pairing_timeout");
      await settle();
      calls[4]!.resolve(view(VA, "ready"));
      await settle();
      expect(controller.state).toEqual({ view: view(VA), busy: false, error: "tessary_pairing_timeout" });
    },
  ],
  [
    "polls never overlap: three 500 ms ticks with status pending give one call; a failure sets the code",
    async () => {
      const { controller, calls } = await showing();
      const clock = manualClock();
      clock.every(500, () => void controller.poll());
      clock.advance(1500);
      expect(calls).toHaveLength(2);
      calls[1]!.fail("tessary_pairing_inactive");
      await settle();
      expect(controller.state).toEqual({ view: view(VA), busy: false, error: "tessary_pairing_inactive" });
      clock.advance(500);
      calls[2]!.resolve(view(VA, "inactive"));
      await settle();
      expect(controller.state).toEqual({ view: view(VA, "inactive"), busy: false, error: null });
    },
  ],
  [
    "a status about another view is a stale view, and is not taken",
    async () => {
      const { controller, calls } = await showing();
      await run(() => controller.poll());
      calls[1]!.resolve(view(VC));
      await settle();
      expect(controller.state).toEqual({ view: view(VA), busy: false, error: "tessary_pairing_stale_view" });
    },
  ],
  [
    "dispose closes the shown view, ignores the close's failure and publishes nothing",
    async () => {
      const { controller, calls, sent, published } = await showing();
      const seen = published.length;
      const disposed = controller.dispose();
      await settle();
      calls[1]!.fail("tessary_owner_busy");
      await disposed;
      expect(sent()).toEqual([`open ${A}`, `close ${VA}`]);
      expect(published).toHaveLength(seen);
      await run(() => controller.show(B));
      await run(() => controller.poll());
      expect(calls).toHaveLength(2);
    },
  ],
  [
    "a view that arrives after dispose is closed, and closed again by the disposal after a failure",
    async () => {
      const { controller, calls, sent, published } = setUp();
      await run(() => controller.show(A));
      const seen = published.length;
      const disposed = controller.dispose();
      calls[0]!.resolve(view(VA));
      await settle();
      calls[1]!.fail("tessary_owner_busy");
      await settle();
      calls[2]!.resolve(view(VA, "closed"));
      await disposed;
      expect(sent()).toEqual([`open ${A}`, `close ${VA}`, `close ${VA}`]);
      expect(published).toHaveLength(seen);
    },
  ],
];

describe("TessaryPairingController", () => {
  it.each(cases)("%s", async (_name, script) => {
    await script();
  });
});
