// The shell's capabilities refresh: only the newest read is taken, whatever order the answers
// come in.
import { describe, expect, it } from "vitest";
import { deferred, settle } from "../test-support/deferred";
import {
  DEFAULT_CAPABILITIES,
  inProcessInvoke,
  reject,
  useNativeDouble,
  value,
  type Answer,
} from "../test-support/native-double";
import { createCapabilitiesRefresh, type ShellCapabilities } from "./capabilities-refresh";

const AVAILABLE = { ...DEFAULT_CAPABILITIES, updater: "available", characterMemoryDebug: true };

describe("the capabilities refresh", () => {
  it("drops an earlier read's answer that comes after a newer one's", async () => {
    const double = useNativeDouble();
    const answers = [deferred<Answer>(), deferred<Answer>()];
    const pending = [...answers];
    double.on("runtime_capabilities", () => pending.shift()!.promise);
    const applied: ShellCapabilities[] = [];
    const refresh = createCapabilitiesRefresh(inProcessInvoke(double), (view) => applied.push(view));
    const older = refresh.refresh();
    const newer = refresh.refresh();
    await settle();
    expect(double.callsOf("runtime_capabilities")).toHaveLength(2);
    answers[1]!.resolve(value(AVAILABLE));
    await newer;
    answers[0]!.resolve(value({ ...DEFAULT_CAPABILITIES, updater: "unconfigured" }));
    await older;
    expect(applied).toEqual([{ updater: "available", memoryDebug: true }]);
  });

  it("takes a failed read as unconfigured, and nothing once stopped", async () => {
    const double = useNativeDouble();
    double.on("runtime_capabilities", reject("anything"));
    const applied: ShellCapabilities[] = [];
    const refresh = createCapabilitiesRefresh(inProcessInvoke(double), (view) => applied.push(view));
    await refresh.refresh();
    expect(applied).toEqual([{ updater: "unconfigured", memoryDebug: false }]);

    double.on("runtime_capabilities", value(AVAILABLE));
    const late = refresh.refresh();
    refresh.stop();
    await late;
    expect(applied).toHaveLength(1);
    expect(double.callsOf("runtime_capabilities")).toHaveLength(2);
  });
});
