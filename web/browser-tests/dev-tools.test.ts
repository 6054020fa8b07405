// The developer window in Chromium: two pages of the product page in one browser context, "main"
// and "developer", on the native double, which carries the shell's events between them and opens
// the developer window's page when the main window asks for it.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { PRODUCT_DIST } from "../test-support/builds";
import { expectReadableSelects } from "../test-support/contrast";
import { openMainAndDeveloper } from "../test-support/developer-page";
import {
  DEFAULT_CAPABILITIES,
  SignInModel,
  useNativeDouble,
  type NativeDouble,
} from "../test-support/native-double";

const chromium = useChromium();
const WAIT = { timeout: 30_000 };
const SIGN_IN_FIRST = "请先在主窗口登录。";
// What the developer window may invoke; everything else goes through the main window.
const DEVELOPER_COMMANDS = ["runtime_capabilities", "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit_to"];

const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });

const openBoth = () => openMainAndDeveloper(chromium);

/** The developer window's alert text, or null without one. */
const alertOf = async (developer: Page) => {
  const alert = developer.locator("main.dev-workspace > [role='alert']");
  return (await alert.count()) === 0 ? null : alert.innerText();
};

/** Lets the page clock (installed before the main window stopped answering, so that no request
 *  runs on a real timer) run on by 20 s at a time until the developer window's state poll has
 *  failed: a request the main window does not answer fails only after its 20 s. */
async function untilStateFails(developer: Page): Promise<void> {
  await expect
    .poll(async () => {
      await developer.clock.fastForward(20_000);
      return alertOf(developer);
    }, { timeout: 45_000, interval: 500 })
    .toBe(SIGN_IN_FIRST);
  expect(await developer.getByText("本地运行环境").count()).toBe(0);
  expect(await developer.getByText("此构建未启用记忆调试。").count()).toBe(0);
}

/** What the developer window invoked, by command. */
const developerCommands = (double: NativeDouble) =>
  [...new Set(double.calls.filter((call) => call.window === "developer").map((call) => call.command))];

describe("the developer window", () => {
  it("shows the main window's diagnostics, switches its model, plays its wiring check, and invokes only what it is granted", async () => {
    const { developer, double, direct } = await openBoth();
    await developer.getByText("此构建未启用记忆调试。", { exact: true }).waitFor(WAIT);
    expect(await button(developer, "角色与记忆").getAttribute("aria-pressed")).toBe("true");
    await button(developer, "运行诊断").click();
    expect(await button(developer, "运行诊断").getAttribute("aria-pressed")).toBe("true");
    expect(await developer.getByText("此构建未启用记忆调试。").count()).toBe(0);

    await button(developer, "检查运行环境").click();
    const runtime = developer.locator("section").filter({ has: developer.getByRole("heading", { name: "本地运行环境" }) });
    await expect
      .poll(() => runtime.locator("pre").textContent(), WAIT)
      .toBe(JSON.stringify(DEFAULT_CAPABILITIES, null, 2));

    // The composer publishes only its voice and model snapshots, and registers no regression tool.
    const voice = developer.locator("details").filter({ hasText: "语音诊断" });
    expect(await voice.count()).toBe(1);
    expect(JSON.parse((await voice.locator("pre").textContent()) ?? "")).toMatchObject({ error: null });
    expect(await developer.locator("details").count()).toBe(1);
    for (const label of ["两轮不同问题", "长发言打断", "停止自动回归", "确认设备测试连接"]) {
      expect(await button(developer, label).isDisabled()).toBe(true);
    }

    // The wiring check, once the main window's stage reports a source.
    await developer.getByText("本地角色已就绪。", { exact: true }).waitFor(WAIT);
    await button(developer, "播放 / 停止接线检查").click();
    const payloads = (window: string) =>
      double
        .callsOf("plugin:event|emit_to")
        .filter((call) => call.window === window)
        .map((call) => (call.args as { payload: Record<string, unknown> }).payload);
    await expect.poll(() => payloads("developer").some((payload) => payload.action === "wiring"), WAIT).toBe(true);
    const wiringId = payloads("developer").find((payload) => payload.action === "wiring")!.id;
    await expect.poll(() => payloads("main").find((payload) => payload.id === wiringId), WAIT).toEqual({ id: wiringId });
    await developer.waitForTimeout(300);
    expect(await developer.getByText("动作检查不可用。").count()).toBe(0);

    // The model switch goes through the main window's composer.
    const select = developer.getByLabel("对话模型", { exact: true });
    await expect.poll(() => select.isEnabled(), WAIT).toBe(true);
    // It draws its own readable colours: a native-themed select may be painted dark under them.
    expect(await developer.locator("main.dev-workspace select").count()).toBe(1);
    await expectReadableSelects(developer.locator("main.dev-workspace"));
    const second = await select.locator("option").nth(1).getAttribute("value");
    expect(second).not.toBe(await select.inputValue());
    const sessions = direct.sessions.length;
    await select.selectOption(second!);
    await expect.poll(() => direct.sessions.length, WAIT).toBe(sessions + 1);
    expect(direct.sessions.at(-1)!.create.modelId).toBe(second);
    expect(await developer.getByText("暂时无法切换模型，请检查主窗口对话状态。").count()).toBe(0);
    await expect.poll(() => select.inputValue(), WAIT).toBe(second);

    expect(developerCommands(double).every((command) => DEVELOPER_COMMANDS.includes(command))).toBe(true);
  });

  it("shows only the sign-in message once the main window signs out", async () => {
    const { main, developer, double } = await openBoth();
    await button(developer, "运行诊断").click();
    await developer.getByText("本地运行环境", { exact: true }).waitFor(WAIT);
    await developer.clock.install();
    await main.locator("#settings-panel").getByRole("button", { name: "注销" }).click();
    await button(main, "登录").waitFor(WAIT);
    await untilStateFails(developer);
    expect(developerCommands(double).every((command) => DEVELOPER_COMMANDS.includes(command))).toBe(true);
  });

  it("tells that the main window does not answer once it has closed", async () => {
    const { main, developer } = await openBoth();
    await developer.getByText("此构建未启用记忆调试。", { exact: true }).waitFor(WAIT);
    await developer.clock.install();
    await main.close();
    await untilStateFails(developer);
  });
});

describe("the page start", () => {
  // Each row: the location hash, and whether the developer tools show (else the sign-in gate).
  const rows: ReadonlyArray<readonly [string, boolean]> = [
    ["#developer", true],
    ["#developer/", false],
    ["#Developer", false],
  ];

  it.each(rows)("with %s shows the developer tools: %s", async (hash, developerTools) => {
    const double = useNativeDouble();
    new SignInModel(double);
    const { page } = await chromium.open({ double, folder: PRODUCT_DIST, label: developerTools ? "developer" : "main", path: `/index.html${hash}` });
    await page.locator(developerTools ? "main.dev-workspace" : ".auth-gate").waitFor(WAIT);
    expect(await page.locator(developerTools ? ".auth-gate" : "main.dev-workspace").count()).toBe(0);
  });
});
