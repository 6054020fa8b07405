// The page service record over the native double: its epoch follows the sign-in operations, its
// transport serves only a signed-in page, and its output flag takes only true.
import { describe, expect, it } from "vitest";
import {
  ALICE,
  SignInModel,
  apiReply,
  apiRequestOf,
  inProcessInvoke,
  useNativeDouble,
} from "../../test-support/native-double";
import { rejectionCode } from "../../test-support/rejection";
import { NativeApiError } from "../errors";
import { createPageServices } from ".";

function setup(options?: { nativeAvatarBackend?: boolean }) {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  double.on("api_request", apiReply({ ok: true }));
  const services = createPageServices(inProcessInvoke(double), options);
  return { double, model, services };
}

describe("the page service record", () => {
  it("signs in through the native ports, and its epoch follows every rotation", async () => {
    const { model, services } = setup();
    expect(services.provider.integration).toBe("native transport ready");
    expect([services.lastEpoch, services.authEpoch()]).toEqual([0, 0]);
    await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
    expect(services.provider.getState().state).toBe("authenticated");
    expect([services.lastEpoch, services.authEpoch(), model.epoch]).toEqual([1, 1, 1]);
    await services.provider.signOut();
    expect([services.lastEpoch, services.authEpoch(), model.epoch]).toEqual([2, 2, 2]);
  });

  it("lets the transport serve only while the provider is signed in, under the current epoch", async () => {
    const { double, services } = setup();
    expect(await rejectionCode(services.transport.request("/api/models"), NativeApiError)).toBe("api_not_authenticated");
    await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
    await expect(services.transport.request("/api/models")).resolves.toEqual({ ok: true });
    const path = "/api/agents/agent_0123456789abcdef0123456789abcdef/direct-sessions/s/heartbeat";
    await expect(services.requestAdaptor(path, "POST", null)).resolves.toEqual({ ok: true });
    expect(double.callsOf("api_request").map((call) => [apiRequestOf(call).authEpoch, apiRequestOf(call).bodyJson])).toEqual([
      [1, null],
      [1, null],
    ]);
    await services.provider.signOut();
    expect(await rejectionCode(services.transport.request("/api/models"), NativeApiError)).toBe("api_not_authenticated");
  });

  it("turns the native backend on only for the value true", () => {
    const { services } = setup();
    expect(services.nativeBackend).toBe(false);
    services.setNativeAvatarBackend(true);
    expect(services.nativeBackend).toBe(true);
    for (const flag of ["true", 1, {}, null]) {
      services.setNativeAvatarBackend(true);
      services.setNativeAvatarBackend(flag);
      expect(services.nativeBackend, String(flag)).toBe(false);
    }
    expect(setup({ nativeAvatarBackend: true }).services.nativeBackend).toBe(true);
  });
});
