// The device USB card and its pairing panel in Chromium under the release policy, mounted by the
// harness page over the page bridge, with the native double's device link behind them: first as
// this platform answers, then with a scripted device attached.
import type { Locator, Page, Request } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import {
  TessaryDevice,
  useNativeDouble,
  type NativeDouble,
  type ScriptedDevice,
} from "../test-support/native-double";

const chromium = useChromium();

const FIRST = "0a0b0c0d-0e0f-1011-1213-141516171819";
const SECOND = "1a1b1c1d-1e1f-2021-2223-242526272829";
const TWO_DEVICES: ScriptedDevice = {
  devices: [
    { id: FIRST, available: true },
    { id: SECOND, available: false },
  ],
};

const TEXTS = {
  unsupported: "当前 USB 入口仅支持 macOS，Windows 尚待接通。",
  ready: "连接已就绪。有配对记录时将验证已有连接；首次配对需在两端核对六位数字。",
  inactive: "此配对界面已失效，请返回当前窗口后重新检查。",
  cleanup: "上次配对界面尚未确认关闭，请重新检查后再继续。",
};

const card = (page: Page) => page.getByRole("region", { name: "Tessary 扩展屏幕" });
const pairing = (page: Page) => page.getByRole("region", { name: "设备配对" });
const button = (scope: Locator, name: string) => scope.getByRole("button", { name, exact: true });
const shows = (scope: Locator, text: string) => scope.getByText(text, { exact: true }).waitFor();
const statusOf = async (scope: Locator) => (await scope.getByRole("status").first().innerText()).trim();
const activity = (page: Page) => page.locator("[data-harness=usb-active]").innerText();
const setProps = (page: Page, props: Record<string, unknown>) =>
  page.evaluate((p) => window.harness.setProps(p), props);

const callsOf = (double: NativeDouble, command: string) => double.callsOf(command).length;
const untilCalls = (double: NativeDouble, command: string, count: number) =>
  expect.poll(() => callsOf(double, command), { timeout: 20_000 }).toBe(count);
/** The device commands other than the polls, in the order the double received them, each with
 *  its id. */
const deviceCalls = (double: NativeDouble) =>
  double.calls
    .filter((call) => call.command.startsWith("tessary_") && !call.command.endsWith("_status"))
    .map((call) => {
      const args = call.args as { candidateId?: string; connectionId?: string; request?: Record<string, string> };
      const id = args.candidateId ?? args.connectionId ?? args.request?.connectionId ?? args.request?.viewId;
      return `${call.command.replace("tessary_", "")} ${id ?? ""}`.trim();
    });

/** A card over a scripted device, scanned and connected to its first device. */
async function connectedCard(double: NativeDouble, device: TessaryDevice) {
  const { page } = await chromium.open({ double, path: "/#usb-panel" });
  await button(card(page), "扫描 USB 设备").click();
  await card(page).getByLabel("选择设备").selectOption(FIRST);
  await button(card(page), "连接并检查").click();
  await button(card(page), "断开设备").waitFor();
  return { page, connectionId: device.status.connectionId as string };
}

describe("the USB card with this platform's answers", () => {
  it("shows the platform's text after the first poll and after a scan, with no reading line and no pairing panel", async () => {
    const double = useNativeDouble();
    new TessaryDevice(double);
    const { page } = await chromium.open({ double, path: "/#usb-panel" });
    await shows(card(page), TEXTS.unsupported);
    // No status ever comes on this platform: once the port has answered, the card no longer
    // says it is reading.
    expect(await card(page).getByRole("status").count()).toBe(0);
    expect(await card(page).getByText("正在读取本地状态").count()).toBe(0);
    expect(await card(page).getByRole("alert").innerText()).toBe(TEXTS.unsupported);

    await button(card(page), "扫描 USB 设备").click();
    await untilCalls(double, "tessary_usb_scan", 1);
    await button(card(page), "扫描 USB 设备").waitFor();
    expect(await card(page).getByRole("alert").innerText()).toBe(TEXTS.unsupported);
    expect(await card(page).getByText("正在读取本地状态").count()).toBe(0);
    expect(double.callsOf("tessary_usb_scan").map((call) => call.args)).toEqual([{}]);
    expect(await card(page).getByLabel("选择设备").count()).toBe(0);
    expect(await pairing(page).count()).toBe(0);
    expect(double.calls.filter((call) => call.command.startsWith("tessary_pairing_"))).toEqual([]);
    expect(await activity(page)).toBe("false");

    await setProps(page, { signedIn: false });
    await shows(card(page), "请在本地客户端登录后连接设备。");
    expect(await card(page).getByRole("button").count()).toBe(0);
  });

  it("polls once at once and then once per 500 ms of the page clock, whatever the drawer shows", async () => {
    const double = useNativeDouble();
    new TessaryDevice(double);
    const { page } = await chromium.open({ double, path: "/#usb-panel" });
    // The card skips a tick while its last poll is unanswered, so each step waits until the page
    // has every answer, not only until the double has the call.
    const unanswered = new Set<Request>();
    page.on("request", (request) => {
      if (request.url().endsWith("/tessary_usb_status")) {
        unanswered.add(request);
      }
    });
    const settle = (request: Request) => unanswered.delete(request);
    page.on("requestfinished", settle);
    page.on("requestfailed", settle);
    const untilAnswered = async () => {
      await expect.poll(() => unanswered.size, { timeout: 20_000 }).toBe(0);
      await page.evaluate(() => Promise.resolve());
    };
    // The first status is shown once the mount's own poll is answered; later polls are tracked.
    await shows(card(page), TEXTS.unsupported);
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 10_000);
    try {
      // The card mounted before the page clock keeps the page's own timer: take it away, then
      // mount a fresh card whose timer is the page clock's.
      await setProps(page, { shown: false });
      await untilAnswered();
      const polls = callsOf(double, "tessary_usb_status");
      await setProps(page, { visible: false, shown: true });
      await untilCalls(double, "tessary_usb_status", polls + 1);
      await untilAnswered();
      for (let tick = 1; tick <= 4; tick += 1) {
        await page.clock.runFor(500);
        await untilCalls(double, "tessary_usb_status", polls + 1 + tick);
        await untilAnswered();
      }
      await page.clock.runFor(499);
      // A call the page made would reach the double well within this.
      await new Promise((done) => setTimeout(done, 300));
      expect(callsOf(double, "tessary_usb_status")).toBe(polls + 5);
    } finally {
      // The test's end lets the page run a timer.
      await page.clock.resume();
    }
  });
});

describe("the USB card with a scripted device", () => {
  it("lists, connects, pairs by the six digits, and closes the view when hidden or disconnected", async () => {
    const double = useNativeDouble();
    const device = new TessaryDevice(double, { scripted: TWO_DEVICES });
    const { page } = await chromium.open({ double, path: "/#usb-panel" });
    await shows(card(page), "尚未连接");
    await button(card(page), "扫描 USB 设备").click();
    const select = card(page).getByLabel("选择设备");
    await select.waitFor();
    const options = select.locator("option");
    expect(await options.allInnerTexts()).toEqual(["请选择", "Tessary USB 1", "Tessary USB 2（被占用）"]);
    expect(await options.nth(2).isDisabled()).toBe(true);
    expect(await button(card(page), "连接并检查").isDisabled()).toBe(true);
    await select.selectOption(FIRST);
    await button(card(page), "连接并检查").click();

    await button(card(page), "断开设备").waitFor();
    const connectionId = device.status.connectionId as string;
    expect(await statusOf(card(page))).toBe("配对与授权待接通");
    await shows(card(page), "设备已提供功能信息；配对和授权完成后才能发送画面与声音。");
    await shows(pairing(page), TEXTS.ready);
    expect(await activity(page)).toBe("true");

    await button(pairing(page), "配对或验证连接").click();
    await shows(pairing(page), "正在读取本机配对状态…");
    device.setPairingPhase("compare", [49, 50, 51, 52, 53, 54]);
    await shows(pairing(page), "123456");
    expect(await pairing(page).getByText("配对核对码", { exact: true }).isVisible()).toBe(true);
    await button(pairing(page), "数字一致，在本机确认").click();
    await shows(pairing(page), "本机已确认，正在等待设备端确认…");
    expect(await button(pairing(page), "数字一致，在本机确认").count()).toBe(0);
    const firstView = device.view!.viewId;

    await setProps(page, { visible: false });
    await untilCalls(double, "tessary_pairing_view_close", 1);
    expect(await pairing(page).count()).toBe(0);
    await setProps(page, { visible: true });
    await shows(pairing(page), TEXTS.ready);
    const secondView = device.view!.viewId;

    await button(card(page), "断开设备").click();
    await button(card(page), "扫描 USB 设备").waitFor();
    await untilCalls(double, "tessary_pairing_view_close", 2);
    expect(await statusOf(card(page))).toBe("已断开");
    expect(await pairing(page).count()).toBe(0);
    expect(await activity(page)).toBe("false");
    expect(deviceCalls(double)).toEqual([
      "usb_scan",
      `usb_connect ${FIRST}`,
      `pairing_view_open ${connectionId}`,
      `pairing_start ${firstView}`,
      `pairing_confirm ${firstView}`,
      `pairing_view_close ${firstView}`,
      `pairing_view_open ${connectionId}`,
      `usb_disconnect ${connectionId}`,
      `pairing_view_close ${secondView}`,
    ]);
  });

  it("disconnects a connection that is answered after the card is gone", async () => {
    const double = useNativeDouble();
    const device = new TessaryDevice(double, { scripted: TWO_DEVICES });
    const { page } = await chromium.open({ double, path: "/#usb-panel" });
    await button(card(page), "扫描 USB 设备").click();
    await card(page).getByLabel("选择设备").selectOption(FIRST);
    const connect = device.hold("tessary_usb_connect");
    await button(card(page), "连接并检查").click();
    await connect.until(1);
    expect(await button(card(page), "扫描 USB 设备").isDisabled()).toBe(true);
    expect(await button(card(page), "连接并检查").isDisabled()).toBe(true);
    expect(await activity(page)).toBe("true");

    await setProps(page, { shown: false });
    expect(await activity(page)).toBe("false");
    connect.release(device.answer);
    await untilCalls(double, "tessary_usb_disconnect", 1);
    const connectionId = double.callsOf("tessary_usb_disconnect")[0]!.args;
    expect(connectionId).toEqual({ connectionId: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    expect(device.status.connectionId).toBeNull();
    expect(callsOf(double, "tessary_pairing_view_open")).toBe(0);
  });

  it("shows a device's problem, and a malformed status as the generic text", async () => {
    const double = useNativeDouble();
    const device = new TessaryDevice(double, { scripted: TWO_DEVICES });
    const { page } = await connectedCard(double, device);
    device.status.problem = "tessary_connection_lost";
    await shows(card(page), "连接未完成，请检查 USB 数据线后重试。");
    device.status.mediaEnabled = true;
    await shows(card(page), "设备连接暂时不可用，请断开后重新扫描。");
  });
});

describe("the pairing panel", () => {
  it("renders for a connection only, and checks again by closing the view before opening the next", async () => {
    const double = useNativeDouble();
    const device = new TessaryDevice(double, { scripted: TWO_DEVICES });
    const connectionId = "5b0e6f3c-2a41-8c07-0d9e-3f1a2b4c5d6e";
    Object.assign(device.status, { phase: "pairing_required", connectionId });
    const { page } = await chromium.open({ double, path: "/#pairing-panel" });
    await page.evaluate(() => new Promise((done) => setTimeout(done, 600)));
    expect(await pairing(page).count()).toBe(0);
    expect(deviceCalls(double)).toEqual([]);

    await setProps(page, { connectionId });
    await shows(pairing(page), TEXTS.ready);
    // As when the main window lost the focus: the view stays inactive for good.
    device.setPairingPhase("inactive");
    await shows(pairing(page), TEXTS.inactive);
    const firstView = device.view!.viewId;

    device.fail("tessary_pairing_view_close", "tessary_owner_busy");
    await button(pairing(page), "重新检查").click();
    await shows(pairing(page), TEXTS.cleanup);
    await button(pairing(page), "重新检查").click();
    await shows(pairing(page), TEXTS.ready);
    expect(deviceCalls(double)).toEqual([
      `pairing_view_open ${connectionId}`,
      `pairing_view_close ${firstView}`,
      `pairing_view_close ${firstView}`,
      `pairing_view_open ${connectionId}`,
    ]);
  });
});
