// The conversation handle: what each call answers with and without a bound panel, and that a
// replaced panel's unbind leaves its successor bound.
import { describe, expect, it } from "vitest";
import { createConversationApplication, type ConversationApplication } from "./conversation-application";

type Call = (application: ConversationApplication) => Promise<unknown>;

/** Settles `promise` into what a test compares: its value, or the message it failed with. */
const outcome = (promise: Promise<unknown>) =>
  promise.then(
    (resolved) => ({ resolved }),
    (failure: Error) => ({ rejected: failure.message }),
  );

function panel(name: string) {
  const calls: string[] = [];
  return {
    calls,
    apply: async (modelId: string, revision: number) => {
      calls.push(`${name} apply ${modelId} ${revision}`);
      return true;
    },
    restart: async () => {
      calls.push(`${name} restart`);
      return true;
    },
    stop: async () => {
      calls.push(`${name} stop`);
    },
  };
}

// Each row: the call, what it answers without a panel, and with one.
const CALLS: ReadonlyArray<readonly [string, Call, unknown, unknown, string]> = [
  ["apply", (a) => a.apply("gpt-realtime-2.1", 4), { resolved: false }, { resolved: true }, "b apply gpt-realtime-2.1 4"],
  ["restart", (a) => a.restart(), { resolved: false }, { resolved: true }, "b restart"],
  ["stopForMemoryWipe", (a) => a.stopForMemoryWipe(), { resolved: undefined }, { resolved: undefined }, "b stop"],
  ["stopForUpdate", (a) => a.stopForUpdate(), { rejected: "direct_cleanup_unconfirmed" }, { resolved: undefined }, "b stop"],
  ["stopForSignOut", (a) => a.stopForSignOut(), { resolved: undefined }, { resolved: undefined }, "b stop"],
];

describe("the conversation application", () => {
  it.each(CALLS)("%s answers without a panel, and goes to the panel bound last", async (_name, call, alone, bound, reached) => {
    const application = createConversationApplication();
    expect(await outcome(call(application))).toEqual(alone);

    const a = panel("a");
    const b = panel("b");
    const unbindA = application.bind(a.apply, a.restart, a.stop);
    const unbindB = application.bind(b.apply, b.restart, b.stop);
    // The replaced panel goes away after its successor bound: its unbind must change nothing.
    unbindA();
    expect(await outcome(call(application))).toEqual(bound);
    expect([a.calls, b.calls]).toEqual([[], [reached]]);

    unbindB();
    expect(await outcome(call(application))).toEqual(alone);
    expect(b.calls).toHaveLength(1);
  });

  it("passes on a handler's failure", async () => {
    const application = createConversationApplication();
    const failing = async () => {
      throw new Error("character_config_connect_failed");
    };
    application.bind(failing, failing, failing);
    for (const call of [application.apply("m", 1), application.restart(), application.stopForUpdate()]) {
      expect(await outcome(call)).toEqual({ rejected: "character_config_connect_failed" });
    }
  });
});
