// The sign-in client in Chromium under the release policy: the harness page's service record signs
// in and out through the real bridge and the native double, leaving no secret in page storage or
// on the console.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { ALICE, SignInModel, identityOf, useNativeDouble } from "../test-support/native-double";

const chromium = useChromium();

/** Everything the page wrote to its console, and every uncaught error, as text. */
function consoleOf(page: Page): string[] {
  const lines: string[] = [];
  page.on("console", (message) => lines.push(message.text()));
  page.on("pageerror", (error) => lines.push(String(error)));
  return lines;
}

const storedItems = (page: Page) =>
  page.evaluate(() => [localStorage.length, sessionStorage.length]);

describe("the sign-in client in the page", () => {
  it("signs in and out through the bridge, and keeps the token and password out of storage and the console", async () => {
    const double = useNativeDouble();
    const model = new SignInModel(double);
    const { page } = await chromium.open({ double });
    const lines = consoleOf(page);

    const identity = await page.evaluate(
      (credentials) => window.harness.pageServices().provider.signIn(credentials),
      { username: ` ${ALICE.username} `, password: ALICE.password },
    );
    expect(identity).toEqual(identityOf({ ...ALICE, verified: true }));
    const token = model.installed!.token;
    expect(model.store.saved).toBe(token);
    expect(model.fetches().map((record) => [record.op, record.bearer])).toEqual([
      ["username", null],
      ["session", token],
    ]);
    expect(await page.evaluate(() => window.harness.authStates)).toEqual([
      { state: "signed_out" },
      { state: "authenticated", identity },
    ]);
    expect(await page.evaluate(() => window.harness.pageServices().lastEpoch)).toBe(1);

    await expect(page.evaluate(() => window.harness.pageServices().provider.signOut())).resolves.toEqual({
      localCleared: true,
      remoteRevoked: true,
    });
    expect(model.store.saved).toBeNull();
    expect(model.issued.has(token)).toBe(false);

    expect(await storedItems(page)).toEqual([0, 0]);
    for (const line of lines) {
      expect(line).not.toContain(token);
      expect(line).not.toContain(ALICE.password);
    }
  });
});
