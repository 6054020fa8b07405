// The voice session shapes on their own: the two descriptors, and the lifetime budget by model.
import { describe, expect, it } from "vitest";
import { plainThrownCode } from "../../test-support/rejection";
import { directSessionBudgetMs, validateDescriptor } from "./records";

const AGENT = "agent_0123456789abcdef0123456789abcdef";
const SESSION = "5f0c9a2e-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
const direct = { sessionId: SESSION, agentUserId: AGENT, modelId: "gpt-realtime-2.1-mini" };
const meeting = { meetingNumber: "123456789012", agentUserId: AGENT };

describe("session descriptors", () => {
  it("accepts exactly one of the two forms, as a frozen copy", () => {
    for (const descriptor of [direct, meeting]) {
      const validated = validateDescriptor(descriptor);
      expect(validated).toEqual(descriptor);
      expect(validated).not.toBe(descriptor);
      expect(Object.isFrozen(validated)).toBe(true);
    }
  });

  // Each row: a value that is no descriptor.
  const refused: ReadonlyArray<readonly [string, unknown]> = [
    ["both forms at once", { ...direct, meetingNumber: "123456789012" }],
    ["an extra key", { ...meeting, extra: 1 }],
    ["a session id in upper case", { ...direct, sessionId: SESSION.toUpperCase() }],
    ["a session id of version 0", { ...direct, sessionId: "5f0c9a2e-1b3d-0e5f-8a6b-7c8d9e0f1a2b" }],
    ["another model", { ...direct, modelId: "gpt-4o" }],
    ["an agent id with upper-case hex", { ...direct, agentUserId: AGENT.toUpperCase().replace("AGENT", "agent") }],
    ["a meeting number of 11 digits", { ...meeting, meetingNumber: "12345678901" }],
    ["a meeting number of other digits", { ...meeting, meetingNumber: "１２３４５６７８９０１２" }],
    ["an array", [SESSION, AGENT, "doubao-realtime"]],
    ["null", null],
  ];

  it.each(refused)("refuses %s", (_name, value) => {
    expect(validateDescriptor(value)).toBeUndefined();
  });
});

describe("direct session budgets", () => {
  it("are 65 minutes for doubao-realtime, 15 for the two gpt models, and refused for any other", () => {
    expect(directSessionBudgetMs("doubao-realtime")).toBe(3_900_000);
    expect(directSessionBudgetMs("gpt-realtime-2.1")).toBe(900_000);
    expect(directSessionBudgetMs("gpt-realtime-2.1-mini")).toBe(900_000);
    expect(plainThrownCode(() => directSessionBudgetMs("gpt-4o"))).toBe("direct_model_invalid");
  });
});
