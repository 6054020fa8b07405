// The page bridge over whatever the shell's script defined, or nothing.
import { afterEach, describe, expect, it, vi } from "vitest";
import { OUTSIDE_SHELL_TEXT, invoke, isDesktopShell, registerCallback, unregisterCallback } from "./bridge";

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("outside the shell", () => {
  it("is not the desktop shell, and a call rejects at once with a text that is no code", async () => {
    expect(isDesktopShell()).toBe(false);
    await expect(invoke("runtime_capabilities", {})).rejects.toBe(OUTSIDE_SHELL_TEXT);
    expect(OUTSIDE_SHELL_TEXT).not.toMatch(/^[a-z0-9_]+$/);
    expect(() => registerCallback(() => undefined)).toThrow(OUTSIDE_SHELL_TEXT);
    expect(() => unregisterCallback(1)).not.toThrow();
  });

  it.each([["true"], [1], [{}], [undefined]])("takes only the marker true as the shell, not %j", (marker) => {
    vi.stubGlobal("window", { __VELTARO_SHELL__: marker });
    expect(isDesktopShell()).toBe(false);
  });
});

describe("inside the shell", () => {
  it("hands calls and callbacks to the script's entry point as they are", async () => {
    const entry = {
      invoke: vi.fn(() => Promise.reject({ code: "updater_check_failed" })),
      registerCallback: vi.fn(() => 7),
      unregisterCallback: vi.fn(),
    };
    vi.stubGlobal("window", { __VELTARO_SHELL__: true, __veltaroIpc: entry });
    expect(isDesktopShell()).toBe(true);
    const body = new Uint8Array([1, 2, 3]);
    await expect(invoke("probe_bytes", body)).rejects.toEqual({ code: "updater_check_failed" });
    expect(entry.invoke).toHaveBeenCalledWith("probe_bytes", body);
    const handler = () => undefined;
    expect(registerCallback(handler)).toBe(7);
    expect(entry.registerCallback).toHaveBeenCalledWith(handler);
    unregisterCallback(7);
    expect(entry.unregisterCallback).toHaveBeenCalledWith(7);
  });
});
