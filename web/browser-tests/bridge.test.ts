// The page bridge in Chromium: the harness page under the release policy, with the shell's own page
// script injected, calling the native double over routed requests.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { PRODUCT_DIST } from "../test-support/builds";
import { useChromium } from "../test-support/browser";
import { DEFAULT_CAPABILITIES, reject, useNativeDouble, value } from "../test-support/native-double";
import { PATIENTLY } from "../test-support/patience";

const chromium = useChromium();

type Outcome = { resolved: unknown } | { rejected: unknown };

/** Calls a command from the page through the bridge; the outcome as data. */
function call(page: Page, command: string, args: Record<string, unknown> = {}): Promise<Outcome> {
  return page.evaluate(
    async ([command, args]) => {
      try {
        return { resolved: await window.harness.bridge.invoke(command, args) };
      } catch (failure) {
        return { rejected: failure };
      }
    },
    [command, args] as const,
  );
}

/** Sends `length` bytes of a fixed pattern to probe_bytes from the page; what came back. */
function probe(page: Page, length: number) {
  return page.evaluate(async (length) => {
    const sent = new Uint8Array(length).map((_, i) => (i * 31 + 7) & 0xff);
    try {
      const echo = await window.harness.bridge.invoke("probe_bytes", sent);
      const back = echo instanceof ArrayBuffer ? new Uint8Array(echo) : undefined;
      return {
        arrayBuffer: back !== undefined,
        equal: back !== undefined && back.length === sent.length && back.every((b, i) => b === sent[i]),
      };
    } catch (failure) {
      return { rejected: failure };
    }
  }, length);
}

const pattern = (length: number) => Uint8Array.from({ length }, (_, i) => (i * 31 + 7) & 0xff);

describe("inside the shell", () => {
  it("resolves runtime_capabilities with the record, called as the main window", async () => {
    const double = useNativeDouble();
    const { page } = await chromium.open({ double });
    expect(await page.evaluate(() => window.harness.bridge.isDesktopShell())).toBe(true);
    expect(await call(page, "runtime_capabilities")).toEqual({ resolved: DEFAULT_CAPABILITIES });
    expect(double.calls).toMatchObject([{ order: 1, window: "main", command: "runtime_capabilities", args: {} }]);
  });

  it("sends 65536 bytes raw and gets them back as an ArrayBuffer; 65537 is probe_too_large", async () => {
    const double = useNativeDouble();
    const { page } = await chromium.open({ double });
    expect(await probe(page, 65536)).toEqual({ arrayBuffer: true, equal: true });
    expect(await probe(page, 65537)).toEqual({ rejected: "probe_too_large" });
    const [first, second] = double.callsOf("probe_bytes");
    expect(first?.args).toBeUndefined();
    expect(first?.bytes).toEqual(pattern(65536));
    expect(second?.bytes?.length).toBe(65537);
  });

  it("rejects with the updater's object, a refusal text, or what the window may not call", async () => {
    const double = useNativeDouble();
    double.on("update_check", reject({ code: "updater_check_failed" }));
    const { page } = await chromium.open({ double });
    expect(await call(page, "update_check")).toEqual({ rejected: { code: "updater_check_failed" } });
    expect(await call(page, "Runtime_capabilities")).toEqual({ rejected: "command Runtime_capabilities not found" });
    expect(await call(page, "plugin:event|emit", { event: "vq-dev-request", payload: null })).toEqual({
      rejected: "command event_emit is not allowed for the window labelled main",
    });
  });

  it("calls as the developer window when the page stands for it", async () => {
    const double = useNativeDouble();
    const { page } = await chromium.open({ double, label: "developer", path: "/#developer" });
    expect(await call(page, "runtime_capabilities")).toEqual({ resolved: DEFAULT_CAPABILITIES });
    expect(await call(page, "api_request", { request: {} })).toEqual({
      rejected: "command api_request is not allowed for the window labelled developer",
    });
    expect(double.calls.map((c) => c.window)).toEqual(["developer", "developer"]);
  });

  it("has three calls held at once before any is released", async () => {
    const double = useNativeDouble();
    const hold = double.hold("tessary_usb_status");
    const { page } = await chromium.open({ double });
    const settled = page.evaluate(() =>
      Promise.all(
        [1, 2, 3].map((n) =>
          window.harness.bridge.invoke("tessary_usb_status", {}).then(
            (resolved) => ({ n, resolved }),
            (rejected: unknown) => ({ n, rejected }),
          ),
        ),
      ),
    );
    await hold.until(3);
    hold.release(value("a"));
    hold.release(reject("tessary_owner_busy"));
    hold.release(value("c"));
    expect(await settled).toEqual([
      { n: 1, resolved: "a" },
      { n: 2, rejected: "tessary_owner_busy" },
      { n: 3, resolved: "c" },
    ]);
  });
});

describe("outside the shell", () => {
  it("is not the shell, rejects at once, and sends nothing", async () => {
    const double = useNativeDouble();
    const { page } = await chromium.open({ double, shellScript: false });
    expect(await page.evaluate(() => window.harness.bridge.isDesktopShell())).toBe(false);
    const outcome = await call(page, "runtime_capabilities");
    expect(outcome).toEqual({ rejected: expect.stringContaining("outside the desktop shell") });
    expect(double.calls).toEqual([]);
  });
});

describe("the release policy", () => {
  it("runs the product page without a violation", async () => {
    const double = useNativeDouble();
    const { page } = await chromium.open({ double, folder: PRODUCT_DIST });
    expect(await page.evaluate(() => window.__VELTARO_SHELL__)).toBe(true);
    expect(await page.evaluate(() => document.getElementById("root") !== null)).toBe(true);
  });

  it("is enforced, and every violation is recorded", async () => {
    const double = useNativeDouble();
    const { page, violations } = await chromium.open({ double });
    const blocked = await page.evaluate(async () => {
      const script = document.createElement("script");
      script.textContent = "window.inlineRan = true";
      document.body.append(script);
      const outside = await fetch("http://127.0.0.2:9/").then(
        () => "fetched",
        () => "refused",
      );
      await new Promise((done) => setTimeout(done, 0));
      return { inlineRan: "inlineRan" in window, outside };
    });
    expect(blocked).toEqual({ inlineRan: false, outside: "refused" });
    await expect.poll(() => violations.map((v) => v.directive).sort(), PATIENTLY).toEqual(["connect-src", "script-src-elem"]);
    violations.length = 0;
  });
});
