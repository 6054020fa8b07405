// The update card in Chromium under the release policy: the harness page mounts it over the page
// bridge, the native double answers the updater commands, and every policy violation fails the
// test. Also the shared components' styling route and the capabilities read.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { reject, useNativeDouble, value, type NativeDouble } from "../test-support/native-double";
import { PATIENTLY } from "../test-support/patience";

const chromium = useChromium();

interface CardProps {
  configured?: boolean;
  installBlocked?: boolean;
  conversationActive?: boolean;
  pausable?: boolean;
  visible?: boolean;
}

const TEXTS = {
  unconfigured:
    "本构建未配置签名更新（浏览器预览或未签名的本地预览版），因此没有可用更新，也不会发起任何请求。",
  hint: "仅在点击后检查更新；不会在启动或进入设置时自动检查或安装。",
  pausePrompt: "更新前请暂停对话。这会停止收音与回复，保留角色设定和记忆。",
  pauseFailed: "尚未确认对话已关闭，不能安装更新，请重试暂停对话。",
  blocked: "请先断开设备投流或停止本地动作检查，再安装更新。",
  installed: "更新已安装；请按系统提示重启客户端以完成。安装由官方更新器执行，不提供自动回滚。",
};

async function openCard(
  double: NativeDouble,
  props: CardProps,
): Promise<{ page: Page; card: Locator }> {
  const { page } = await chromium.open({ double, path: "/#update-card" });
  await page.evaluate((p) => window.harness.setProps(p), props as Record<string, unknown>);
  return { page, card: page.getByRole("region", { name: "客户端更新" }) };
}

const button = (card: Locator, name: string) => card.getByRole("button", { name, exact: true });
const shows = (card: Locator, text: string) => card.getByText(text, { exact: true }).waitFor();
const updaterCalls = (double: NativeDouble) =>
  double.calls.filter((call) => call.command.startsWith("update_"));

/** A configured card whose check offered version 1.2.3 with `notes`. */
async function availableCard(double: NativeDouble, props: CardProps, notes: string | null = null) {
  double.on("update_check", value({ version: "1.2.3", notes }));
  const opened = await openCard(double, { configured: true, ...props });
  await button(opened.card, "检查更新").click();
  await shows(opened.card, "发现新版本 1.2.3。");
  return opened;
}

describe("the update card", () => {
  it("unconfigured: shows only its text and sends nothing, however it is clicked or remounted", async () => {
    const double = useNativeDouble();
    const { page, card } = await openCard(double, { configured: false });
    const lines = (await card.innerText()).split("\n").filter((line) => line !== "");
    expect(lines).toEqual(["版本更新", "客户端更新", TEXTS.unconfigured]);
    expect(await card.getByRole("button").count()).toBe(0);
    await card.click({ position: { x: 10, y: 10 } });
    await card.getByText("客户端更新").click();
    await page.mouse.click(2, 2);
    await page.evaluate(() => window.harness.remount());
    await card.getByText(TEXTS.unconfigured).click();
    await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
    expect(updaterCalls(double)).toEqual([]);
  });

  it("checks only on a click, ignores a click while checking, and reports up to date", async () => {
    const double = useNativeDouble();
    const hold = double.hold("update_check");
    const { page, card } = await openCard(double, { configured: true });
    await shows(card, TEXTS.hint);
    expect(updaterCalls(double)).toEqual([]);
    await button(card, "检查更新").click();
    await hold.until(1);
    await button(card, "检查中…").click();
    await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
    expect(double.callsOf("update_check")).toHaveLength(1);
    hold.release(value(null));
    await shows(card, "已是最新版本。");
    await button(card, "检查更新").waitFor();
    expect(double.callsOf("update_check").map((call) => call.args)).toEqual([{}]);
  });

  it("shows the offered version, and notes with markup as text", async () => {
    const double = useNativeDouble();
    const { card } = await availableCard(double, {}, "<img src=x>");
    await shows(card, "<img src=x>");
    expect(await card.locator("img").count()).toBe(0);
    expect(await button(card, "下载并安装").isEnabled()).toBe(true);
  });

  it("asks for a pause during a conversation, and installs only once it is paused and ended", async () => {
    const double = useNativeDouble();
    const { page, card } = await availableCard(double, {
      conversationActive: true,
      installBlocked: true,
      pausable: true,
    });
    await shows(card, TEXTS.pausePrompt);
    expect(await button(card, "下载并安装").isDisabled()).toBe(true);
    expect(await card.getByText(TEXTS.blocked).count()).toBe(0);

    await button(card, "暂停对话以更新").click();
    await button(card, "正在关闭对话…").waitFor();
    expect(await button(card, "正在关闭对话…").isDisabled()).toBe(true);
    expect(await page.evaluate(() => window.harness.pauses.held())).toBe(1);
    await page.evaluate(() => window.harness.pauses.settle(false));
    await shows(card, TEXTS.pauseFailed);
    expect(await button(card, "下载并安装").isDisabled()).toBe(true);

    await button(card, "暂停对话以更新").click();
    await page.evaluate(() => window.harness.pauses.settle(true));
    await button(card, "暂停对话以更新").waitFor();
    expect(await card.getByText(TEXTS.pauseFailed).count()).toBe(0);
    await page.evaluate(() => window.harness.setProps({ conversationActive: false, installBlocked: false }));
    expect(await button(card, "下载并安装").isEnabled()).toBe(true);
    expect(await card.getByText(TEXTS.pausePrompt).count()).toBe(0);
    expect(updaterCalls(double).map((call) => call.command)).toEqual(["update_check"]);
  });

  it("installs the offered version, showing its progress and then the installed text", async () => {
    const double = useNativeDouble();
    const hold = double.hold("update_install");
    const { card } = await availableCard(double, {});
    await button(card, "下载并安装").click();
    await button(card, "正在下载并安装…").waitFor();
    expect(await button(card, "正在下载并安装…").isDisabled()).toBe(true);
    expect(await button(card, "检查更新").isDisabled()).toBe(true);
    await hold.until(1);
    hold.release(value(null));
    await shows(card, TEXTS.installed);
    expect(await button(card, "已安装").isDisabled()).toBe(true);
    expect(double.callsOf("update_install").map((call) => call.args)).toEqual([{ expectedVersion: "1.2.3" }]);
  });

  it("after a failed install offers no install button, and a new check is the way back", async () => {
    const double = useNativeDouble();
    double.on("update_install", reject({ code: "updater_install_failed" }));
    const { card } = await availableCard(double, {});
    await button(card, "下载并安装").click();
    await shows(card, "安装失败，状态已保留，可重试。");
    expect(await card.getByRole("button").allInnerTexts()).toEqual(["检查更新"]);
    await button(card, "检查更新").click();
    await shows(card, "发现新版本 1.2.3。");
    expect(await button(card, "下载并安装").isEnabled()).toBe(true);
  });

  it("drops a check's result that comes after a remount, or after the card was hidden and shown again", async () => {
    const double = useNativeDouble();
    const checks = double.hold("update_check");
    const { page, card } = await openCard(double, { configured: true });
    const idle = async () => {
      expect(await card.getByRole("button").allInnerTexts()).toEqual(["检查更新"]);
      expect(await button(card, "检查更新").isEnabled()).toBe(true);
      expect(await card.locator("[role=status], [role=alert], [data-update-available]").count()).toBe(0);
    };
    const settle = () => page.evaluate(() => new Promise((done) => setTimeout(done, 50)));

    await button(card, "检查更新").click();
    await checks.until(1);
    await page.evaluate(() => window.harness.remount());
    checks.release(value({ version: "1.2.3", notes: null }));
    await settle();
    await idle();

    await button(card, "检查更新").click();
    await checks.until(1);
    await page.evaluate(() => window.harness.setProps({ visible: false }));
    await page.evaluate(() => window.harness.setProps({ visible: true }));
    checks.release(value({ version: "1.2.3", notes: null }));
    await settle();
    await idle();
    expect(double.callsOf("update_check")).toHaveLength(2);
  });

  // Each row: how the held install ends, the text its result shows, and the buttons then offered.
  it.each([
    ["installed", value(null), TEXTS.installed, ["检查更新", "已安装"]],
    ["failed", reject({ code: "updater_install_failed" }), "安装失败，状态已保留，可重试。", ["检查更新"]],
  ] as const)(
    "shows an install under way when shown again, sends nothing more, and shows its result once %s",
    async (_outcome, answer, text, buttons) => {
      const double = useNativeDouble();
      const installs = double.hold("update_install");
      const { page, card } = await availableCard(double, {});
      await button(card, "下载并安装").click();
      await installs.until(1);

      // Hidden and shown twice while the install is held: it stays under way, with neither a check
      // nor a second install offered.
      for (let round = 0; round < 2; round += 1) {
        await page.evaluate(() => window.harness.setProps({ visible: false }));
        await page.evaluate(() => window.harness.setProps({ visible: true }));
        await shows(card, "发现新版本 1.2.3。");
        expect(await card.getByRole("button").allInnerTexts()).toEqual(["检查更新", "正在下载并安装…"]);
        expect(await button(card, "检查更新").isDisabled()).toBe(true);
        expect(await button(card, "正在下载并安装…").isDisabled()).toBe(true);
        await button(card, "检查更新").click({ force: true });
        await button(card, "正在下载并安装…").click({ force: true });
      }
      await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
      expect(updaterCalls(double).map((call) => call.command)).toEqual(["update_check", "update_install"]);

      installs.release(answer);
      await shows(card, text);
      expect(await card.getByRole("button").allInnerTexts()).toEqual([...buttons]);
      expect(await button(card, "检查更新").isEnabled()).toBe(true);
      expect(double.callsOf("update_install").map((call) => call.args)).toEqual([{ expectedVersion: "1.2.3" }]);

      // Once the result has landed, a new showing starts idle again.
      await page.evaluate(() => window.harness.setProps({ visible: false }));
      await page.evaluate(() => window.harness.setProps({ visible: true }));
      await card.getByText(text, { exact: true }).waitFor({ state: "detached" });
      expect(await card.getByRole("button").allInnerTexts()).toEqual(["检查更新"]);
    },
  );

  it("shows the fallback text for a check rejected with a bare string", async () => {
    const double = useNativeDouble();
    double.on("update_check", reject("updater_check_failed"));
    const { card } = await openCard(double, { configured: true });
    await button(card, "检查更新").click();
    await shows(card, "更新暂时不可用，请稍后重试。");
  });

  it("shows why installing is blocked when no conversation runs", async () => {
    const double = useNativeDouble();
    const { card } = await availableCard(double, { installBlocked: true });
    await shows(card, TEXTS.blocked);
    expect(await button(card, "下载并安装").isDisabled()).toBe(true);
    expect(await card.getByText(TEXTS.pausePrompt).count()).toBe(0);
  });
});

describe("the shared components", () => {
  const overlayStyle = (card: Locator) =>
    card
      .locator("[data-spotlight]")
      .evaluate((overlay) => {
        const style = getComputedStyle(overlay);
        return { background: style.backgroundImage, opacity: style.opacity };
      });

  it("lights the card where the pointer is, and fades out when it leaves", async () => {
    const double = useNativeDouble();
    const { page, card } = await openCard(double, { configured: true });
    const box = await card.boundingBox();
    expect(box).not.toBeNull();
    await page.mouse.move(box!.x + 40, box!.y + 30);
    await expect
      .poll(() => overlayStyle(card), { timeout: 10_000 })
      .toEqual({
        background: "radial-gradient(circle at 40px 30px, rgba(32, 31, 37, 0.08), rgba(0, 0, 0, 0) 80%)",
        opacity: "0.6",
      });
    await page.mouse.move(box!.x + box!.width + 20, box!.y + box!.height + 20);
    await expect.poll(async () => (await overlayStyle(card)).opacity, { timeout: 10_000 }).toBe("0");
    // Two streaks run along the enabled button.
    expect(await card.locator("[data-streak]").count()).toBe(2);
  });

  it("has no overlay and no streaks under reduced motion", async () => {
    const double = useNativeDouble();
    const { page, card } = await openCard(double, { configured: true });
    await page.emulateMedia({ reducedMotion: "reduce" });
    await page.evaluate(() => window.harness.remount());
    await button(card, "检查更新").waitFor();
    expect(await page.locator("[data-spotlight], [data-streak]").count()).toBe(0);
    const box = await card.boundingBox();
    await page.mouse.move(box!.x + 40, box!.y + 30);
    expect(await page.locator("[data-spotlight]").count()).toBe(0);
  });

  it("styles only through the CSSOM: a style attribute is blocked and reported", async () => {
    const double = useNativeDouble();
    const { page, violations } = await chromium.open({ double, path: "/#update-card" });
    const applied = await page.evaluate(async () => {
      const viaCssom = document.createElement("div");
      viaCssom.style.setProperty("--probe", "3px");
      viaCssom.style.background = "rgb(1, 2, 3)";
      const viaAttribute = document.createElement("div");
      viaAttribute.setAttribute("style", "color: rgb(4, 5, 6)");
      document.body.append(viaCssom, viaAttribute);
      await new Promise((done) => setTimeout(done, 0));
      return {
        custom: getComputedStyle(viaCssom).getPropertyValue("--probe"),
        background: getComputedStyle(viaCssom).backgroundColor,
        attribute: getComputedStyle(viaAttribute).color,
      };
    });
    expect(applied.custom).toBe("3px");
    expect(applied.background).toBe("rgb(1, 2, 3)");
    expect(applied.attribute).not.toBe("rgb(4, 5, 6)");
    await expect.poll(() => violations.map((v) => v.directive), PATIENTLY).toEqual(["style-src-attr"]);
    violations.length = 0;
  });
});

describe("the capabilities read", () => {
  const shown = async (double: NativeDouble) => {
    const { page } = await chromium.open({ double, path: "/#capabilities" });
    const view = page.locator("[data-capabilities]");
    await expect.poll(() => view.innerText(), { timeout: 10_000 }).not.toBe("");
    return JSON.parse(await view.innerText()) as Record<string, unknown>;
  };

  it("offers the updater on exactly \"available\"", async () => {
    expect(await shown(useNativeDouble())).toMatchObject({ updater: "available", characterMemoryDebug: false });
    const preview = useNativeDouble({ capabilities: { updater: "Available", characterMemoryDebug: true } });
    expect(await shown(preview)).toMatchObject({ updater: "unconfigured", characterMemoryDebug: true });
  });
});
