// Reading the runtime capabilities: each feature only on its exact value, and never a failure.
import { describe, expect, it } from "vitest";
import { DEFAULT_CAPABILITIES, inProcessInvoke, reject, useNativeDouble, value } from "../test-support/native-double";
import { readRuntimeCapabilities } from "./capabilities";

describe("runtime capabilities", () => {
  it("offers the updater of this build's record, and keeps the record", async () => {
    const double = useNativeDouble();
    await expect(readRuntimeCapabilities(inProcessInvoke(double))).resolves.toEqual({
      updater: "available",
      characterMemoryDebug: false,
      tessaryTestConfirmation: false,
      record: DEFAULT_CAPABILITIES,
    });
    expect(double.calls.map((c) => [c.command, c.args])).toEqual([["runtime_capabilities", {}]]);
  });

  it("offers the preview features only on true", async () => {
    const double = useNativeDouble({ capabilities: { characterMemoryDebug: true, tessaryTestConfirmation: true } });
    const view = await readRuntimeCapabilities(inProcessInvoke(double));
    expect([view.characterMemoryDebug, view.tessaryTestConfirmation]).toEqual([true, true]);
  });

  // Each row: the record's fields (or the whole answer) and what the page makes of them.
  const unconfigured: ReadonlyArray<readonly [string, unknown]> = [
    ["updater Available", { ...DEFAULT_CAPABILITIES, updater: "Available" }],
    ["updater with a trailing blank", { ...DEFAULT_CAPABILITIES, updater: "available " }],
    ["no updater", { schemaVersion: 1 }],
    ["characterMemoryDebug as text", { ...DEFAULT_CAPABILITIES, updater: "x", characterMemoryDebug: "true", tessaryTestConfirmation: 1 }],
    ["a null record", null],
    ["an array", ["available"]],
    ["a string", "available"],
  ];
  it.each(unconfigured)("offers nothing for %s", async (_name, answer) => {
    const double = useNativeDouble();
    double.on("runtime_capabilities", value(answer));
    await expect(readRuntimeCapabilities(inProcessInvoke(double))).resolves.toEqual({
      updater: "unconfigured",
      characterMemoryDebug: false,
      tessaryTestConfirmation: false,
      record: answer,
    });
  });

  it("offers nothing when the read fails, however it fails", async () => {
    const double = useNativeDouble();
    double.on("runtime_capabilities", reject("boom"));
    const throwing = () => {
      throw new Error("no shell");
    };
    for (const invoke of [inProcessInvoke(double), throwing]) {
      await expect(readRuntimeCapabilities(invoke)).resolves.toEqual({
        updater: "unconfigured",
        characterMemoryDebug: false,
        tessaryTestConfirmation: false,
        record: null,
      });
    }
  });
});
