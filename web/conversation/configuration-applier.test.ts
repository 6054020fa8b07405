import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConversationState } from "./controller/controller";
import { APPLY_TIMEOUT_MS, ConfigurationApplier } from "./configuration-applier";
import { plainRejectionCode as rejectionOf } from "../test-support/rejection";

const OLD_SESSION = "sess_old";
const NEW_SESSION = "sess_new";
const MODEL = "gpt-realtime-2.1";
const REVISION = 12;

/** A controller whose states the test publishes. */
class ScriptedController {
  disposes = 0;
  disposeFailure: Error | null = null;
  private state = {
    phase: "idle",
    connected: false,
    sessionId: null,
    configurationRevision: null,
  } as unknown as ConversationState;
  private readonly listeners = new Set<(state: ConversationState) => void>();

  constructor(changes: Partial<ConversationState> = {}) {
    this.state = { ...this.state, ...changes };
  }

  snapshot = () => this.state;

  subscribe = (listener: (state: ConversationState) => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  dispose = async () => {
    this.disposes += 1;
    if (this.disposeFailure !== null) {
      throw this.disposeFailure;
    }
  };

  publish(changes: Partial<ConversationState>): void {
    this.state = { ...this.state, ...changes };
    this.listeners.forEach((listener) => listener(this.state));
  }
}

const CONNECTED = { phase: "ready", connected: true, sessionId: NEW_SESSION, configurationRevision: REVISION } as const;

interface Rig {
  readonly applier: ConfigurationApplier;
  readonly old: ScriptedController;
  readonly next: ScriptedController;
  /** Starts an application whose rebuild makes `next`, observed under `modelId`. */
  start(modelId?: string): Promise<boolean>;
  changeEpoch(): void;
}

function rig(): Rig {
  let epoch = 3;
  const applier = new ConfigurationApplier(() => epoch);
  const old = new ScriptedController({ ...CONNECTED, sessionId: OLD_SESSION, configurationRevision: 11 });
  const next = new ScriptedController();
  // The panel observes its current controller all along, the old one included.
  applier.observe(old, MODEL);
  return {
    applier,
    old,
    next,
    start: (modelId = MODEL) =>
      applier.apply(old, MODEL, REVISION, () => {
        applier.observe(next, modelId);
      }),
    changeEpoch: () => {
      epoch += 1;
    },
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("applying a configuration", () => {
  it("resolves true only once the new conversation connected with the model, revision and a new session", async () => {
    const { start, old, next } = rig();
    let settled: boolean | null = null;
    void start().then((applied) => (settled = applied));
    await vi.advanceTimersByTimeAsync(0);
    expect(old.disposes).toBe(1);
    next.publish({ phase: "preparing" });
    next.publish({ sessionId: NEW_SESSION, configurationRevision: REVISION });
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBeNull();
    next.publish({ phase: "ready", connected: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(true);
    expect(next.disposes).toBe(0);
  });

  const failures: Array<{
    name: string;
    modelId?: string;
    script: (rig: Rig) => void;
    code: string;
    ended?: boolean;
  }> = [
    { name: "the old session id", script: ({ next }) => next.publish({ ...CONNECTED, sessionId: OLD_SESSION }), code: "character_config_connect_failed" },
    { name: "no session id", script: ({ next }) => next.publish({ ...CONNECTED, sessionId: null }), code: "character_config_connect_failed" },
    { name: "another revision", script: ({ next }) => next.publish({ ...CONNECTED, configurationRevision: 11 }), code: "character_config_connect_failed" },
    { name: "another model", modelId: "doubao-realtime", script: ({ next }) => next.publish(CONNECTED), code: "character_config_connect_failed" },
    { name: "phase failed", script: ({ next }) => next.publish({ phase: "failed", error: "direct_request_failed" }), code: "character_config_connect_failed" },
    { name: "no connection within the time-out", script: () => vi.advanceTimersByTime(APPLY_TIMEOUT_MS), code: "character_config_connect_failed" },
    { name: "a sign-in change", script: ({ next, changeEpoch }) => { changeEpoch(); next.publish({ phase: "preparing" }); }, code: "character_config_apply_cancelled" },
    { name: "the applier's dispose", script: ({ applier }) => applier.dispose(), code: "character_config_apply_cancelled", ended: true },
  ];

  it.each(failures)("fails on $name, disposing the new conversation once", async ({ modelId, script, code, ended }) => {
    const setup = rig();
    const applied = rejectionOf(setup.start(modelId));
    await vi.advanceTimersByTimeAsync(0);
    script(setup);
    expect(await applied).toBe(code);
    expect(setup.next.disposes).toBe(1);
    // The failure ended this application only: the next one is admitted unless the applier ended.
    const rebuilt = vi.fn();
    const again = setup.applier.apply(null, MODEL, REVISION, rebuilt);
    await vi.advanceTimersByTimeAsync(0);
    if (ended === true) {
      await expect(again).resolves.toBe(false);
    }
    expect(rebuilt).toHaveBeenCalledTimes(ended === true ? 0 : 1);
    again.catch(() => undefined);
  });

  it("answers direct_cleanup_unconfirmed when the failed conversation cannot be released", async () => {
    const setup = rig();
    setup.next.disposeFailure = new Error("direct_cleanup_unconfirmed");
    const applied = rejectionOf(setup.start());
    await vi.advanceTimersByTimeAsync(0);
    setup.next.publish({ ...CONNECTED, configurationRevision: 99 });
    expect(await applied).toBe("direct_cleanup_unconfirmed");
    expect(setup.next.disposes).toBe(1);
  });

  it("stops before building when the old conversation cannot be released or the sign-in moved on", async () => {
    const unreleased = rig();
    unreleased.old.disposeFailure = new Error("voice_events_closed");
    const rebuilt = vi.fn();
    await expect(rejectionOf(unreleased.applier.apply(unreleased.old, MODEL, REVISION, rebuilt))).resolves.toBe(
      "direct_cleanup_unconfirmed",
    );

    const moved = rig();
    moved.old.dispose = async () => {
      moved.old.disposes += 1;
      moved.changeEpoch();
    };
    await expect(rejectionOf(moved.applier.apply(moved.old, MODEL, REVISION, rebuilt))).resolves.toBe(
      "character_config_apply_cancelled",
    );
    expect(rebuilt).not.toHaveBeenCalled();
  });

  it("fails with character_config_connect_failed when the rebuild throws", async () => {
    const { applier, old } = rig();
    const applied = applier.apply(old, MODEL, REVISION, () => {
      throw new Error("render");
    });
    await expect(rejectionOf(applied)).resolves.toBe("character_config_connect_failed");
  });

  it("refuses a second application while one runs, without touching anything", async () => {
    const { applier, start, old, next } = rig();
    const first = start();
    const other = new ScriptedController();
    await expect(applier.apply(other, MODEL, REVISION, () => undefined)).resolves.toBe(false);
    expect(other.disposes).toBe(0);
    await vi.advanceTimersByTimeAsync(0);
    next.publish(CONNECTED);
    await expect(first).resolves.toBe(true);
    expect(old.disposes).toBe(1);
  });
});

describe("the applier's retainers", () => {
  it("is disposed a microtask after its last release, and not when retained again within it", async () => {
    const { applier, start } = rig();
    const releaseFirst = applier.retain();
    releaseFirst();
    // A re-mount: released and retained within the same task.
    const releaseSecond = applier.retain();
    releaseFirst();
    await Promise.resolve();
    const pending = rejectionOf(start());
    await vi.advanceTimersByTimeAsync(0);
    releaseSecond();
    expect(await pending).toBe("character_config_apply_cancelled");
    await expect(applier.apply(null, MODEL, REVISION, () => undefined)).resolves.toBe(false);
  });
});
