// The main window's page in Chromium: the product page (its own start, MainApp, the gate and the
// shell) against the native double, in a browser preview and inside the shell; and the shell on the
// harness page with an output switch double, for the outputs no control of the shell enters.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { ENTER_FAILED_TEXT } from "../clients/avatar/output-mode-switch";
import { useChromium } from "../test-support/browser";
import { PRODUCT_DIST } from "../test-support/builds";
import { conversationDouble, pushAnswer } from "../test-support/conversation-page";
import {
  ALICE,
  DEFAULT_CAPABILITIES,
  TessaryDevice,
  apiRequestOf,
  reject,
  useNativeDouble,
  value,
  type DirectSessions,
  type NativeDouble,
  type SignInModel,
  type VoiceSessions,
} from "../test-support/native-double";
import { AvatarStageModel } from "../test-support/native-double/avatar-stage";

const chromium = useChromium();

const UNCONFIGURED_UPDATES =
  "本构建未配置签名更新（浏览器预览或未签名的本地预览版），因此没有可用更新，也不会发起任何请求。";
const PREVIEW_DOCK = "浏览器预览不提供登录；请在本地客户端登录后开始对话。";
const WAIT = { timeout: 30_000 };

const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });
const settingsButton = (page: Page) => page.locator("nav.stage-controls").getByRole("button", { name: "设置", exact: true });
const framingButton = (page: Page) => page.getByRole("button", { name: "切换全身或半身" });
const drawer = (page: Page) => page.locator("#settings-panel");
const capabilityReads = (double: NativeDouble) => double.callsOf("runtime_capabilities").length;

interface ShellPage {
  readonly page: Page;
  readonly double: NativeDouble;
  readonly model: SignInModel;
  readonly voice: VoiceSessions;
  readonly direct: DirectSessions;
}

/** A double with everything the signed-in shell talks to. */
function shellDouble(prepare: (double: NativeDouble) => void = () => undefined) {
  const doubles = conversationDouble();
  new AvatarStageModel(doubles.double);
  new TessaryDevice(doubles.double);
  prepare(doubles.double);
  return doubles;
}

/** Signs in through the gate's own form. */
async function signIn(page: Page, username: string, password: string): Promise<void> {
  await page.getByLabel("用户名或邮箱", { exact: true }).fill(username);
  await page.getByLabel("密码", { exact: true }).fill(password);
  await button(page, "登录").click();
  await page.locator("main.mission-shell").waitFor(WAIT);
}

/** The product page inside the shell, signed in as Alice. */
async function openSignedIn(prepare?: (double: NativeDouble) => void): Promise<ShellPage> {
  const { double, model, voice, direct } = shellDouble(prepare);
  const { page } = await chromium.open({ double, folder: PRODUCT_DIST });
  await page.setViewportSize({ width: 800, height: 600 });
  await page.locator(".auth-gate").waitFor();
  expect(await page.locator("main.mission-shell").count()).toBe(0);
  await signIn(page, ALICE.username, ALICE.password);
  return { page, double, model, voice, direct };
}

/** Waits until the dock's conversation connected: its status line is gone. */
const connected = (page: Page) =>
  expect.poll(() => page.locator(".composer-status").count(), WAIT).toBe(0);

describe("the page in a browser preview", () => {
  it("shows the stage and the preview texts, with no sign-in, account, device or developer features, and calls nothing", async () => {
    const double = useNativeDouble();
    const { page } = await chromium.open({ double, folder: PRODUCT_DIST, shellMarker: false });
    await page.locator("main.mission-shell [data-avatar-stage='stage']").waitFor();
    await page.getByText(PREVIEW_DOCK, { exact: true }).waitFor();
    expect(await page.locator(".auth-gate").count()).toBe(0);

    expect(await drawer(page).isHidden()).toBe(true);
    await settingsButton(page).click();
    await drawer(page).getByText("浏览器预览不提供登录。", { exact: true }).waitFor();
    await drawer(page).getByText("请在本地客户端登录后连接设备。", { exact: true }).waitFor();
    expect(await page.getByText("打开开发工具").count()).toBe(0);
    await button(page, "关闭设置").click();
    await page.waitForTimeout(300);
    expect(capabilityReads(double)).toBe(0);
    expect(double.calls).toEqual([]);
  });
});

describe("the page inside the shell", () => {
  it("gates the shell behind sign-in, reads the capabilities at start and on every drawer toggle, and closes the drawer on Escape", async () => {
    const { page, double } = await openSignedIn();
    await expect.poll(() => capabilityReads(double), WAIT).toBe(1);

    await page.evaluate(() => {
      window.escapesSeen = 0;
      window.addEventListener("keydown", (event) => {
        if (event.key === "Escape") {
          window.escapesSeen! += 1;
        }
      });
    });
    const escapesSeen = () => page.evaluate(() => window.escapesSeen);
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.id);

    // With the drawer closed Escape changes nothing and goes on its way.
    await framingButton(page).focus();
    await page.keyboard.press("Escape");
    expect(await focused()).toBe("切换全身或半身");
    expect(await escapesSeen()).toBe(1);
    expect(capabilityReads(double)).toBe(1);

    await settingsButton(page).click();
    expect(await settingsButton(page).getAttribute("aria-expanded")).toBe("true");
    await drawer(page).getByRole("heading", { name: "设置" }).waitFor();
    await expect.poll(() => capabilityReads(double), WAIT).toBe(2);
    await button(page, "关闭设置").click();
    expect(await drawer(page).isHidden()).toBe(true);
    expect(await focused()).toBe("设置");
    await expect.poll(() => capabilityReads(double), WAIT).toBe(3);

    await settingsButton(page).click();
    await expect.poll(() => capabilityReads(double), WAIT).toBe(4);
    await page.locator("#avatar-framing").focus();
    await page.keyboard.press("Escape");
    expect(await drawer(page).isHidden()).toBe(true);
    expect(await settingsButton(page).getAttribute("aria-expanded")).toBe("false");
    expect(await focused()).toBe("设置");
    expect(await escapesSeen()).toBe(1);
    await expect.poll(() => capabilityReads(double), WAIT).toBe(5);
  });

  it("toggles the framing from its button and the drawer's select alike, tells when the developer window cannot open, and offers no update for a capability in the wrong case", async () => {
    const { page, double } = await openSignedIn((double) => {
      double.on("dev_window_open", reject("dev_window_unavailable"));
      double.on("runtime_capabilities", value({ ...DEFAULT_CAPABILITIES, updater: "Available" }));
    });
    expect(await framingButton(page).innerText()).toBe("全身");
    await framingButton(page).click();
    expect(await framingButton(page).innerText()).toBe("半身");
    await settingsButton(page).click();
    expect(await page.locator("#avatar-framing").inputValue()).toBe("portrait");
    await page.getByLabel("镜头范围").selectOption("full");
    expect(await framingButton(page).innerText()).toBe("全身");

    await button(page, "打开开发工具").click();
    const failed = drawer(page).getByRole("alert").filter({ hasText: "无法打开开发工具。" });
    await expect.poll(() => failed.count(), WAIT).toBe(1);
    double.on("dev_window_open", value(null));
    await button(page, "打开开发工具").click();
    await expect.poll(() => failed.count(), WAIT).toBe(0);
    expect(double.callsOf("dev_window_open")).toHaveLength(2);

    await drawer(page).getByText(UNCONFIGURED_UPDATES, { exact: true }).waitFor();
    expect(await button(page, "检查更新").count()).toBe(0);
    expect(double.calls.filter((call) => call.command.startsWith("update_"))).toEqual([]);
  });

  it("keeps the update from installing while the conversation runs, until the card paused it", async () => {
    const { page, double, direct } = await openSignedIn((double) => {
      double.on("update_check", value({ version: "1.1.0", notes: null }));
    });
    await connected(page);
    await settingsButton(page).click();
    await button(page, "检查更新").click();
    await page.getByText("发现新版本 1.1.0。", { exact: true }).waitFor(WAIT);
    expect(await button(page, "下载并安装").isDisabled()).toBe(true);

    await button(page, "暂停对话以更新").click();
    await expect.poll(() => button(page, "下载并安装").isDisabled(), WAIT).toBe(false);
    expect(direct.session().closing).toBe(true);
    expect(double.callsOf("update_install")).toHaveLength(0);
  });

  it("starts the update card afresh at every opening of the settings, but shows an install under way until it lands", async () => {
    const { page, double } = await openSignedIn();
    await connected(page);
    await settingsButton(page).click();
    const card = drawer(page).getByRole("region", { name: "客户端更新", exact: true });
    const check = () => card.getByRole("button", { name: "检查更新", exact: true }).click();
    const shows = (text: string) => card.getByText(text, { exact: true }).waitFor(WAIT);
    const reopen = async () => {
      await button(page, "关闭设置").click();
      expect(await drawer(page).isHidden()).toBe(true);
      await settingsButton(page).click();
      await card.waitFor(WAIT);
    };
    /** The card shows what it shows before any check: its hint and the check button alone. */
    const idle = async () => {
      expect(await card.getByRole("button").allInnerTexts()).toEqual(["检查更新"]);
      expect(await card.getByText("仅在点击后检查更新；不会在启动或进入设置时自动检查或安装。", { exact: true }).count()).toBe(1);
      expect(await card.locator("[role=status], [role=alert], [data-update-available]").count()).toBe(0);
    };

    // Each row: what the check answers, and the text the card shows for it.
    const results = [
      [value(null), "已是最新版本。"],
      [reject({ code: "updater_check_failed" }), "检查更新失败，请稍后重试。"],
      [value({ version: "1.1.0", notes: "修复若干问题。" }), "发现新版本 1.1.0。"],
    ] as const;
    for (const [answer, text] of results) {
      double.on("update_check", answer);
      await check();
      await shows(text);
      await reopen();
      await idle();
    }

    // A check still running when the settings open again: its answer belongs to the last opening.
    const checks = double.hold("update_check");
    await check();
    await checks.until(1);
    await reopen();
    checks.release(value(null));
    await page.waitForTimeout(300);
    await idle();

    // An install under way when the settings open again is shown under way, with neither a check
    // nor a second install offered, and its result lands.
    double.on("update_check", value({ version: "1.1.0", notes: null }));
    const installs = double.hold("update_install");
    await check();
    await shows("发现新版本 1.1.0。");
    await card.getByRole("button", { name: "暂停对话以更新", exact: true }).click();
    const install = card.getByRole("button", { name: "下载并安装", exact: true });
    await expect.poll(() => install.isEnabled(), WAIT).toBe(true);
    await install.click();
    await installs.until(1);
    const updaterCalls = () => double.calls.filter((call) => call.command.startsWith("update_")).length;
    const callsBefore = updaterCalls();
    await reopen();
    await shows("发现新版本 1.1.0。");
    expect(await card.getByRole("button").allInnerTexts()).toEqual(["检查更新", "正在下载并安装…"]);
    expect(await card.getByRole("button", { name: "检查更新", exact: true }).isDisabled()).toBe(true);
    expect(await card.getByRole("button", { name: "正在下载并安装…", exact: true }).isDisabled()).toBe(true);
    await page.waitForTimeout(300);
    expect(updaterCalls()).toBe(callsBefore);
    installs.release(value(null));
    await shows("更新已安装；请按系统提示重启客户端以完成。安装由官方更新器执行，不提供自动回滚。");
    expect(await card.getByRole("button", { name: "已安装", exact: true }).isDisabled()).toBe(true);
    expect(double.callsOf("update_install").map((call) => call.args)).toEqual([{ expectedVersion: "1.1.0" }]);
  });

  it("gives the next user a new conversation dock and a direct session of their own", async () => {
    const { page, double, model, voice, direct } = await openSignedIn();
    await connected(page);
    await page.fill("#direct-question-entry", "你好");
    await page.click(".composer-send");
    await expect.poll(() => voice.requests("voice_events_text").length, WAIT).toBe(1);
    pushAnswer(await voice.session(), direct.session().sessionId, "你好呀。");
    await expect.poll(() => page.locator(".conversation-transcript").textContent(), WAIT).toBe("查看回复你好呀。");

    await settingsButton(page).click();
    await drawer(page).getByRole("button", { name: "注销" }).click();
    await button(page, "登录").waitFor(WAIT);
    expect(await page.locator("main.mission-shell").count()).toBe(0);
    // The session was closed while the sign-in still held, before the sign-in went.
    const aliceSession = direct.session();
    const ends = double.calls
      .map((call) => (call.command === "api_request" ? `${apiRequestOf(call).method} ${apiRequestOf(call).path}` : call.command))
      .filter((name) => name === "auth_invalidate" || name.endsWith("/close"));
    expect(ends).toEqual([`POST /api/agents/${aliceSession.agentUserId}/direct-sessions/${aliceSession.sessionId}/close`, "auth_invalidate"]);
    expect(aliceSession.closing).toBe(true);

    model.accounts.push({ id: "user-bob", name: "Bob", username: "bob", email: "bob@example.com", password: "bob's password", verified: true });
    await signIn(page, "bob", "bob's password");
    const bobEpoch = model.epoch;
    expect(await page.inputValue("#direct-question-entry")).toBe("");
    expect(await page.locator(".conversation-transcript").count()).toBe(0);
    await expect.poll(() => direct.sessions.length, WAIT).toBe(2);
    const creates = double
      .callsOf("api_request")
      .map(apiRequestOf)
      .filter((request) => request.method === "POST" && request.path.endsWith("/direct-sessions"));
    expect(creates.map((request) => request.authEpoch)).toEqual([creates[0]!.authEpoch, bobEpoch]);
    expect(creates[0]!.authEpoch).toBeLessThan(bobEpoch);
  });

  it("returns to the sign-in screen, saying the sign-in expired, when the service refuses the token, and asks it nothing more", async () => {
    const { double } = shellDouble((double) => {
      double.on("api_request", reject("api_not_authenticated"));
    });
    const { page } = await chromium.open({ double, folder: PRODUCT_DIST });
    await page.locator(".auth-gate").waitFor();
    await page.getByLabel("用户名或邮箱", { exact: true }).fill(ALICE.username);
    await page.getByLabel("密码", { exact: true }).fill(ALICE.password);
    await button(page, "登录").click();
    await expect.poll(() => double.callsOf("api_request").length, WAIT).toBeGreaterThan(0);
    await page.getByText("保存的登录已过期，请重新登录。", { exact: true }).waitFor(WAIT);
    await button(page, "登录").waitFor(WAIT);
    expect(await page.locator("main.mission-shell").count()).toBe(0);
    const requests = double.callsOf("api_request").length;
    await expect.poll(() => double.callsOf("auth_store_clear").length, WAIT).toBe(1);
    await page.waitForTimeout(500);
    expect(double.callsOf("api_request")).toHaveLength(requests);
    expect(double.calls.filter((call) => call.command === "auth_fetch").map((call) => (call.args as { request: { op: string } }).request.op)).not.toContain("logout");
  });

  it("stops with client_root_missing, rendering nothing, when the page has no root", async () => {
    const double = useNativeDouble();
    const { page, origin } = await chromium.open({ double, folder: PRODUCT_DIST });
    const errors: string[] = [];
    page.on("pageerror", (error) => errors.push(error.message));
    await page.route(`${origin}/`, async (route) => {
      const response = await route.fetch();
      const body = (await response.text()).replace('<div id="root"></div>', "");
      await route.fulfill({ response, body });
    });
    await page.goto(`${origin}/`);
    await expect.poll(() => errors, WAIT).toEqual(["client_root_missing"]);
    await page.waitForTimeout(300);
    expect(errors).toEqual(["client_root_missing"]);
    expect(await page.evaluate(() => document.body.children.length)).toBe(0);
    expect(double.calls).toEqual([]);
  });
});

describe("the shell's outputs", () => {
  it("shows what the switch reports, and no control of the shell moves the output", async () => {
    const { double } = shellDouble();
    const { page } = await chromium.open({ double, path: "/#main-shell" });
    await page.setViewportSize({ width: 800, height: 600 });
    await page.evaluate(async (credentials) => {
      const { provider } = window.harness.pageServices();
      await provider.signIn(credentials);
      const state = provider.getState();
      window.harness.setProps({ identity: state.state === "authenticated" ? state.identity : null });
    }, { username: ALICE.username, password: ALICE.password });
    const publish = (state: { mode: string; phase: string; error: string | null }) =>
      page.evaluate((state) => window.harness.outputSwitch.publish(state as never), state);
    const record = () => page.evaluate(() => window.harness.outputSwitch.record());
    const status = page.getByRole("status", { name: "画面输出状态" });
    const stage = page.locator("[data-avatar-stage]");
    const dock = page.locator("#conversation-panel");

    await stage.waitFor();
    await dock.locator(".conversation-composer").waitFor(WAIT);
    expect(await record()).toMatchObject({ desktopBound: true, conversationBound: true });
    expect(await framingButton(page).isEnabled()).toBe(true);

    // Each row: the switch's state, the status region's text (null: the stage instead), whether
    // the composer is docked, and the framing button's text and state.
    const rows: ReadonlyArray<readonly [Parameters<typeof publish>[0], string | null, boolean, string, boolean]> = [
      [{ mode: "desktop", phase: "switching", error: null }, null, false, "全身", false],
      [{ mode: "none", phase: "switching", error: null }, "正在切换画面输出…", false, "全身", false],
      [{ mode: "none", phase: "failed", error: ENTER_FAILED_TEXT }, ENTER_FAILED_TEXT, false, "全身", false],
      [
        { mode: "tessary", phase: "ready", error: null },
        "正在向 Tessary 投流，电脑端角色渲染已停止。可从顶部状态栏重新打开应用。",
        true,
        "设备输出",
        false,
      ],
    ];
    for (const [state, text, docked, framing, enabled] of rows) {
      await publish(state);
      if (text === null) {
        expect(await stage.count()).toBe(1);
        expect(await status.count()).toBe(0);
      } else {
        expect(await status.innerText()).toBe(text);
        expect(await stage.count()).toBe(0);
      }
      expect(await dock.locator(".conversation-composer").count()).toBe(docked ? 1 : 0);
      if (!docked) {
        expect(await dock.innerText()).toBe("正在切换输出，旧对话关闭后将准备新对话。");
      }
      expect(await framingButton(page).innerText()).toBe(framing);
      expect(await framingButton(page).isEnabled()).toBe(enabled);
    }
    // In device output the drawer shows the device's framing instead of the select.
    await settingsButton(page).click();
    await drawer(page).getByText("设备画面裁到大腿上部，保留手臂动作。电脑端渲染已停止。", { exact: true }).waitFor();
    expect(await page.locator("#avatar-framing").count()).toBe(0);
    await framingButton(page).click({ force: true });
    await button(page, "关闭设置").click();

    // Back on the desktop a new stage is made.
    const opens = double.callsOf("avatar_frame_open").length;
    await publish({ mode: "desktop", phase: "ready", error: null });
    await stage.waitFor();
    await expect.poll(() => double.callsOf("avatar_frame_open").length, WAIT).toBe(opens + 1);
    expect(await framingButton(page).isEnabled()).toBe(true);
    expect(await record()).toMatchObject({ moves: 0, disposed: false });
  });
});

declare global {
  interface Window {
    escapesSeen?: number;
  }
}
