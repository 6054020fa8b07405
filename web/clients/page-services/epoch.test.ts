// The epoch ports over the native double: only answers that move the epoch forward are taken, and
// every sign-in command's failure is an AuthError.
import { describe, expect, it } from "vitest";
import { inProcessInvoke, reject, useNativeDouble, value } from "../../test-support/native-double";
import { rejectionCode } from "../../test-support/rejection";
import { AuthError } from "../errors";
import { createEpochPorts, invokeAuth } from "./epoch";

/** The AuthError code a promise rejects with. */
const authCode = (promise: Promise<unknown>) => rejectionCode(promise, AuthError);

describe("epoch ports", () => {
  it.each([[0], [4294967296], [1.5], ["3"], [null], [-1]])(
    "refuses the answer %j with auth_request_rejected and keeps the last epoch",
    async (answer) => {
      const double = useNativeDouble();
      const ports = createEpochPorts(inProcessInvoke(double));
      double.on("auth_begin", value(2));
      await expect(ports.begin()).resolves.toBe(2);
      double.on("auth_begin", value(answer));
      double.on("auth_invalidate", value(answer));
      expect(await authCode(ports.begin())).toBe("auth_request_rejected");
      expect(await authCode(ports.invalidate())).toBe("auth_request_rejected");
      expect(ports.lastEpoch).toBe(2);
    },
  );

  it("takes only an epoch greater than the last, from either port", async () => {
    const double = useNativeDouble();
    const ports = createEpochPorts(inProcessInvoke(double));
    expect(ports.lastEpoch).toBe(0);
    double.on("auth_begin", value(5));
    await expect(ports.begin()).resolves.toBe(5);
    expect(await authCode(ports.begin())).toBe("auth_stale_operation");
    double.on("auth_invalidate", value(4));
    expect(await authCode(ports.invalidate())).toBe("auth_stale_operation");
    expect(ports.lastEpoch).toBe(5);
    double.on("auth_invalidate", value(4294967295));
    await expect(ports.invalidate()).resolves.toBe(4294967295);
    expect(ports.lastEpoch).toBe(4294967295);
    expect(double.calls.map((c) => [c.command, c.args])).toEqual([
      ["auth_begin", {}],
      ["auth_begin", {}],
      ["auth_invalidate", {}],
      ["auth_invalidate", {}],
    ]);
  });

  it("judges two rotations in flight by the order their answers arrive", async () => {
    const double = useNativeDouble();
    const ports = createEpochPorts(inProcessInvoke(double));
    const hold = double.hold("auth_begin");
    const first = ports.begin();
    const second = ports.begin();
    await hold.until(2);
    hold.release(value(8));
    await expect(first).resolves.toBe(8);
    hold.release(value(7));
    expect(await authCode(second)).toBe("auth_stale_operation");
    expect(ports.lastEpoch).toBe(8);
  });

  // Each row: how the port's command rejects, and the code the port fails with.
  const rejections: ReadonlyArray<readonly [string, unknown, string]> = [
    ["a sign-in code", "auth_timeout", "auth_timeout"],
    ["a sign-in code inside an Error", new Error("auth_timeout"), "auth_transport_unavailable"],
    ["a refusal text", "command auth_begin not found", "auth_transport_unavailable"],
    ["another family's code", "api_timeout", "auth_transport_unavailable"],
    ["the updater's object", { code: "auth_timeout" }, "auth_transport_unavailable"],
  ];
  it.each(rejections)("turns %s into its AuthError", async (_name, failure, code) => {
    const double = useNativeDouble();
    double.on("auth_begin", reject(failure));
    // An Error cannot cross the wire: it stands for a failure of the page's own bridge.
    const invoke = failure instanceof Error ? () => Promise.reject(failure) : inProcessInvoke(double);
    const ports = createEpochPorts(invoke);
    expect(await authCode(ports.begin())).toBe(code);
    expect(ports.lastEpoch).toBe(0);
  });
});

describe("the sign-in wrapper", () => {
  it("passes answers through and turns any rejection into an AuthError, for every sign-in command", async () => {
    const double = useNativeDouble();
    const invoke = inProcessInvoke(double);
    double.on("auth_store_load", value("token"));
    await expect(invokeAuth(invoke, "auth_store_load")).resolves.toBe("token");
    double.on("auth_store_clear", reject("auth_local_clear_failed"));
    expect(await authCode(invokeAuth(invoke, "auth_store_clear"))).toBe("auth_local_clear_failed");
    // The shell's refusal of a malformed call is a transport failure, never shown as text.
    expect(await authCode(invokeAuth(invoke, "auth_cancel", {}))).toBe("auth_transport_unavailable");
    const throwing = () => {
      throw new TypeError("no shell");
    };
    expect(await authCode(invokeAuth(throwing, "auth_fetch", { request: {} }))).toBe(
      "auth_transport_unavailable",
    );
  });
});
