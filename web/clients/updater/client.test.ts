// The updater client over the native double: which check answers it takes, what an install
// sends, and how failures become updater codes.
import { describe, expect, it } from "vitest";
import { inProcessInvoke, refuse, reject, useNativeDouble, value } from "../../test-support/native-double";
import { rejectionCode } from "../../test-support/rejection";
import { UpdaterError } from "../errors";
import { createUpdaterClient } from "./client";

/** The UpdaterError code a promise rejects with. */
const updaterCode = (promise: Promise<unknown>) => rejectionCode(promise, UpdaterError);

describe("check", () => {
  it("answers up-to-date for null and available for the exact record", async () => {
    const double = useNativeDouble();
    const client = createUpdaterClient(inProcessInvoke(double));
    double.on("update_check", value(null));
    await expect(client.check()).resolves.toEqual({ kind: "up-to-date" });
    double.on("update_check", value({ version: "1.2.3", notes: null }));
    await expect(client.check()).resolves.toEqual({ kind: "available", version: "1.2.3", notes: null });
    double.on("update_check", value({ notes: "<b>新</b>", version: "1.2.4" }));
    await expect(client.check()).resolves.toEqual({ kind: "available", version: "1.2.4", notes: "<b>新</b>" });
    expect(double.calls.map((c) => c.args)).toEqual([{}, {}, {}]);
  });

  it.each([
    ["{}", {}],
    ["an empty version", { version: "", notes: null }],
    ["a record without notes", { version: "1.2.3" }],
    ["notes as a number", { version: "1.2.3", notes: 3 }],
    ["an extra key", { version: "1.2.3", notes: null, url: "x" }],
    ["a version that is no text", { version: 123, notes: null }],
    ["an array", []],
    ["a string", "1.2.3"],
    ["false", false],
  ])("refuses %s with updater_check_failed", async (_name, answer) => {
    const double = useNativeDouble();
    double.on("update_check", value(answer));
    expect(await updaterCode(createUpdaterClient(inProcessInvoke(double)).check())).toBe("updater_check_failed");
  });

  // Each row: how update_check rejects, and the code the check fails with.
  const rejections: ReadonlyArray<readonly [string, ReturnType<typeof reject>, string]> = [
    ["the object of a listed code", reject({ code: "updater_check_failed" }), "updater_check_failed"],
    ["the object of updater_unconfigured", reject({ code: "updater_unconfigured" }), "updater_unconfigured"],
    ["the object of an unlisted code", reject({ code: "x" }), "updater_unavailable"],
    ["a bare listed code", reject("updater_check_failed"), "updater_unavailable"],
    ["a refusal text", refuse("command update_check not found"), "updater_unavailable"],
  ];
  it.each(rejections)("turns %s into its code", async (_name, answer, code) => {
    const double = useNativeDouble();
    double.on("update_check", answer);
    expect(await updaterCode(createUpdaterClient(inProcessInvoke(double)).check())).toBe(code);
  });

  it("turns an Error of the bridge into updater_unavailable", async () => {
    const client = createUpdaterClient(() => Promise.reject(new Error("updater_check_failed")));
    expect(await updaterCode(client.check())).toBe("updater_unavailable");
  });
});

describe("install", () => {
  it("refuses an expected version that is not a non-empty string before any call", async () => {
    const double = useNativeDouble();
    const client = createUpdaterClient(inProcessInvoke(double));
    for (const version of ["", 3, null, undefined]) {
      expect(await updaterCode(client.install(version as string))).toBe("updater_version_mismatch");
    }
    expect(double.calls).toEqual([]);
  });

  it("sends exactly the expected version, and passes the native side's code through", async () => {
    const double = useNativeDouble();
    const client = createUpdaterClient(inProcessInvoke(double));
    double.on("update_install", value(null));
    await expect(client.install("1.2.3")).resolves.toBeUndefined();
    double.on("update_install", reject({ code: "updater_install_failed" }));
    expect(await updaterCode(client.install("1.2.3"))).toBe("updater_install_failed");
    double.on("update_install", reject("updater_install_failed"));
    expect(await updaterCode(client.install("1.2.3"))).toBe("updater_unavailable");
    expect(double.calls.map((c) => c.args)).toEqual(Array(3).fill({ expectedVersion: "1.2.3" }));
  });
});
