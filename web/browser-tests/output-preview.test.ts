// The device preview panel in Chromium: the harness page mounts it beside the character stage in
// the panel presentation over the native double. The local preview draws the stage's pictures;
// the device output meets first this platform's answers, then a scripted device that negotiates,
// asks for consent, opens and goes live in a picture of its own.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { DEVICE_OUTPUT_DEFAULT_TEXT } from "../clients/error-texts";
import { checkDeviceJpeg } from "../stage/output/device-jpeg";
import type { ProducerDiagnostic, ProducerSnapshot } from "../stage/output/output-producer";
import { useChromium } from "../test-support/browser";
import {
  AnimationPort,
  TessaryDevice,
  inProcessInvoke,
  useNativeDouble,
  type NativeDouble,
  type TessaryDeviceOptions,
} from "../test-support/native-double";
import { AvatarStageModel } from "../test-support/native-double/avatar-stage";

const chromium = useChromium();

const DEVICE = "0a0b0c0d-0e0f-1011-1213-141516171819";
const DEVICE_FORMAT = { width: 320, height: 240, fps: 20, maxEncodedBytes: 61_440 };
const NAME = "艾薇拉";
const WAIT = { timeout: 30_000 };
/** Where the credit refusals sit among the drop counters. */
const CREDIT_REFUSAL = 3;

const panel = (page: Page) => page.getByRole("region", { name: "Tessary 画面预览" });
const button = (page: Page, name: string) => panel(page).getByRole("button", { name, exact: true });
const shows = (page: Page, text: string) => panel(page).getByText(text, { exact: true }).waitFor(WAIT);
const counters = (page: Page) => panel(page).locator("[data-preview=counters]").innerText();
const canvas = (page: Page) => panel(page).locator("[data-preview=canvas]");
const diagnostics = (page: Page) => panel(page).locator("[data-preview=diagnostic]").allTextContents();
const setProps = (page: Page, props: Record<string, unknown>) =>
  page.evaluate((p) => window.harness.setProps(p), props);

const producer = (page: Page) =>
  page.evaluate(() => window.harness.avatarStage.outputPort()?.snapshot() ?? null) as Promise<ProducerSnapshot | null>;
const diagnostic = (page: Page) =>
  page.evaluate(() => window.harness.avatarStage.outputPort()?.diagnostic() ?? null) as Promise<ProducerDiagnostic | null>;

/** The delivered count the counters line shows. */
async function delivered(page: Page): Promise<number> {
  const match = /^本机处理 (\d+) 帧 · 最近 \d+\.\d KiB · 读回 \d+\.\d ms · 编码 \d+\.\d ms · 丢帧 \d+$/.exec(await counters(page));
  expect(match).not.toBeNull();
  return Number(match![1]);
}

/** The outputs entries the diagnostics show: they grow at every refresh while the stage runs. */
async function outputEntries(page: Page): Promise<number> {
  const line = (await diagnostics(page))[4]!;
  return Number(/输出入口 (\d+)/.exec(line)![1]);
}

/** Waits for two more refreshes of the panel. */
async function twoRefreshes(page: Page): Promise<void> {
  for (let i = 0; i < 2; i += 1) {
    const before = await outputEntries(page);
    await expect.poll(() => outputEntries(page), WAIT).toBeGreaterThan(before);
  }
}

const callsOf = (double: NativeDouble, command: string) => double.callsOf(command);

/** The panel over the stage, once the stage handed it its port. */
async function openPanel(double: NativeDouble, displayName = ""): Promise<Page> {
  new AvatarStageModel(double);
  // The panel presentation runs the local ONNX fixture by itself after the load.
  new AnimationPort(double);
  const { page } = await chromium.open({ double, path: "/#preview-panel" });
  if (displayName !== "") {
    await setProps(page, { displayName });
  }
  await expect.poll(() => button(page, "预览当前画面").isEnabled(), WAIT).toBe(true);
  return page;
}

/** A scripted device scanned and connected before the page opens, as the USB card leaves it. */
async function connectedDevice(double: NativeDouble, options: Partial<TessaryDeviceOptions> = {}) {
  const device = new TessaryDevice(double, {
    scripted: { devices: [{ id: DEVICE, available: true }], connectedPhase: "service_incomplete", localFormat: DEVICE_FORMAT },
    ...options,
  });
  const invoke = inProcessInvoke(double);
  await invoke("tessary_usb_scan", {});
  await invoke("tessary_usb_connect", { candidateId: DEVICE });
  return { device, connectionId: device.status.connectionId as string };
}

/** Starts the device output and brings the scripted stream to live. */
async function goLive(page: Page, device: TessaryDevice) {
  await button(page, "发送画面到 USB 设备").click();
  await shows(page, "正在查询设备画面参数并请求连接。");
  device.setLocalPhase("live");
  await panel(page).getByText(/^USB 正在传输/).waitFor(WAIT);
}

describe("the local preview", () => {
  it("draws the stage's pictures at 25 fps until stopped, and loses its button with the model", async () => {
    const double = useNativeDouble();
    new TessaryDevice(double);
    const page = await openPanel(double);
    expect(await canvas(page).isVisible()).toBe(false);
    expect(await panel(page).getByLabel("输出档位").inputValue()).toBe("25");

    await button(page, "预览当前画面").click();
    await canvas(page).waitFor({ state: "visible", ...WAIT });
    expect(await panel(page).getByLabel("输出档位").isDisabled()).toBe(true);
    expect(await producer(page)).toMatchObject({ phase: "running", fps: 25, width: 480, height: 480 });
    const first = await delivered(page);
    await expect.poll(() => delivered(page), WAIT).toBeGreaterThan(first);
    // The canvas shows a picture: its middle is not left blank.
    const drawn = await canvas(page).evaluate((element: HTMLCanvasElement) =>
      Array.from(element.getContext("2d")!.getImageData(240, 240, 1, 1).data),
    );
    expect(drawn[3]).toBe(255);

    await button(page, "停止预览").click();
    await button(page, "预览当前画面").waitFor(WAIT);
    await twoRefreshes(page);
    const stopped = await delivered(page);
    await twoRefreshes(page);
    expect(await delivered(page)).toBe(stopped);
    expect((await producer(page))?.phase).toBe("stopped");

    await setProps(page, { stage: false });
    await expect.poll(() => button(page, "预览当前画面").isDisabled(), WAIT).toBe(true);
    expect(callsOf(double, "tessary_usb_local_start")).toEqual([]);
  });
});

describe("the device output with this platform's answers", () => {
  it("ends the attempt with no connection, no producer started and nothing sent", async () => {
    const double = useNativeDouble();
    new TessaryDevice(double);
    const page = await openPanel(double);
    await button(page, "发送画面到 USB 设备").click();
    await shows(page, DEVICE_OUTPUT_DEFAULT_TEXT);
    expect(await button(page, "发送画面到 USB 设备").isEnabled()).toBe(true);
    expect(await button(page, "预览当前画面").isEnabled()).toBe(true);
    expect((await diagnostics(page))[0]).toBe("阶段 尚未连接 · 错误 tessary_platform_unsupported");
    expect(callsOf(double, "tessary_usb_status")).toHaveLength(1);
    expect(double.calls.filter((call) => call.command.startsWith("tessary_usb_local_"))).toEqual([]);
    expect((await producer(page))?.phase).toBe("stopped");
  });
});

describe("the device output to a scripted device", () => {
  it.each([
    ["the preview build", true],
    ["the shipped build", false],
  ])("%s: each phase in turn, the device's picture with refusals retried, reports only when taken, and a disconnect", async (_, preview) => {
    const double = useNativeDouble({ capabilities: { tessaryTestConfirmation: preview } });
    const { device, connectionId } = await connectedDevice(double, { previewBuild: preview });
    const page = await openPanel(double, NAME);

    // Connecting stops a running preview and locks it out.
    await button(page, "预览当前画面").click();
    await button(page, "停止预览").waitFor(WAIT);
    await button(page, "发送画面到 USB 设备").click();
    await shows(page, "正在查询设备画面参数并请求连接。");
    expect(await button(page, "预览当前画面").isDisabled()).toBe(true);
    expect(await panel(page).getByLabel("输出档位").isDisabled()).toBe(true);
    expect((await producer(page))?.phase).toBe("stopped");
    expect(callsOf(double, "tessary_usb_local_start").map((call) => call.args)).toEqual([
      { connectionId, avatarName: NAME, fps: 25 },
    ]);

    device.setLocalPhase("consent");
    await shows(page, "设备已接受请求，请确认本次 USB 连接，麦克风与相机保持关闭。");
    if (preview) {
      await button(page, "确认本次测试连接").click();
      await button(page, "等待设备实际确认").waitFor(WAIT);
      expect(callsOf(double, "tessary_usb_local_test_confirm").map((call) => call.args)).toEqual([
        { connectionId, ticket: 1 },
      ]);
    } else {
      expect(await button(page, "确认本次测试连接").count()).toBe(0);
    }
    device.setLocalPhase("opening");
    await shows(page, "设备已确认，正在打开角色画面。");

    // The device has no room for the first three pictures it is offered.
    device.fail("tessary_usb_local_jpeg", "tessary_local_busy", 3);
    device.setLocalPhase("live");
    await panel(page).getByText(/^USB 正在传输 · 协商 20 帧\/秒 · 完整写出 \d+ 帧 · 设备提交 \d+ 帧$/).waitFor(WAIT);
    await expect.poll(() => device.local.sentFrames, WAIT).toBeGreaterThanOrEqual(3);
    expect(await producer(page)).toMatchObject({ phase: "running", fps: 20, width: 320, height: 240 });
    expect((await diagnostic(page))?.performance.drops[CREDIT_REFUSAL]).toBe(3);
    const pictures = callsOf(double, "tessary_usb_local_jpeg");
    expect(pictures.length).toBe((device.local.sentFrames as number) + 3);
    for (const call of pictures.slice(0, 5)) {
      const { connectionId: sentTo, jpeg } = call.args as { connectionId: string; jpeg: number[] };
      expect(sentTo).toBe(connectionId);
      expect(() => checkDeviceJpeg(Uint8Array.from(jpeg), 320, 240, "420")).not.toThrow();
    }
    // The device lane drains the device's input meanwhile.
    await expect.poll(() => callsOf(double, "tessary_usb_local_input").length, WAIT).toBeGreaterThan(0);

    await twoRefreshes(page);
    await twoRefreshes(page);
    const reports = callsOf(double, "tessary_usb_producer_report");
    if (preview) {
      expect(reports.length).toBeGreaterThanOrEqual(2);
      expect(device.reports.length).toBe(reports.length);
      for (const taken of device.reports) {
        expect(taken.ticket).toBe(1);
        expect(taken.report).toMatchObject({ generation: expect.any(Number), visibility: "visible", clockKind: "native-pull" });
      }
      await panel(page).getByText(/^原生快照接收时钟 \d+ ms$/).waitFor(WAIT);
    } else {
      expect(reports).toEqual([]);
      expect(await panel(page).getByText(/^原生(快照接收时钟|尚未确认)/).count()).toBe(0);
    }

    await button(page, "断开 USB 输出").click();
    await button(page, "发送画面到 USB 设备").waitFor(WAIT);
    expect(callsOf(double, "tessary_usb_disconnect").map((call) => call.args)).toEqual([{ connectionId }]);
    expect((await producer(page))?.phase).toBe("stopped");
    const polled = callsOf(double, "tessary_usb_local_input").length;
    const written = callsOf(double, "tessary_usb_local_jpeg").length;
    await twoRefreshes(page);
    expect(callsOf(double, "tessary_usb_local_input").length).toBe(polled);
    expect(callsOf(double, "tessary_usb_local_jpeg").length).toBe(written);
    expect(await button(page, "预览当前画面").isEnabled()).toBe(true);
  });

  // Each row: what happens on the device's side, and the text the panel shows after.
  const endings: ReadonlyArray<readonly [string, (device: TessaryDevice) => void, string | null]> = [
    ["a problem", (device) => void (device.local.problem = "tessary_connection_lost"), DEVICE_OUTPUT_DEFAULT_TEXT],
    ["a closed stream", (device) => device.setLocalPhase("closed"), null],
    ["another connection", (device) => void (device.local.connectionId = "1a1b1c1d-1e1f-2021-2223-242526272829"), null],
  ];
  // The device lane may fail on its own first and disconnect (its input poll is refused once the
  // stream is no longer this live one); the panel's own ending sends nothing.
  it.each(endings)("%s in the status ends the output", async (_, end, text) => {
    const double = useNativeDouble();
    const { device } = await connectedDevice(double);
    const page = await openPanel(double);
    await goLive(page, device);
    await expect.poll(() => device.local.sentFrames, WAIT).toBeGreaterThan(0);

    end(device);
    await button(page, "发送画面到 USB 设备").waitFor(WAIT);
    if (text !== null) {
      await shows(page, text);
    }
    // A picture written after the stream ended is refused, which fails the producer.
    expect(["stopped", "failed"]).toContain((await producer(page))?.phase);
    expect(callsOf(double, "tessary_usb_disconnect").length).toBeLessThanOrEqual(1);
    const polled = callsOf(double, "tessary_usb_local_input").length;
    const statuses = callsOf(double, "tessary_usb_local_status").length;
    await twoRefreshes(page);
    expect(callsOf(double, "tessary_usb_local_input").length).toBe(polled);
    expect(callsOf(double, "tessary_usb_local_status").length).toBe(statuses);
  });

  it("keeps the connection when the disconnect fails, and lets it go with the model", async () => {
    const double = useNativeDouble();
    const { device, connectionId } = await connectedDevice(double);
    const page = await openPanel(double);
    await goLive(page, device);

    device.fail("tessary_usb_disconnect", "tessary_owner_busy");
    await button(page, "断开 USB 输出").click();
    await shows(page, "USB 关闭尚未完成，请重试。");
    expect(await button(page, "断开 USB 输出").isEnabled()).toBe(true);
    expect((await producer(page))?.phase).toBe("stopped");

    await setProps(page, { stage: false });
    await expect.poll(() => callsOf(double, "tessary_usb_disconnect").length, WAIT).toBe(2);
    expect(callsOf(double, "tessary_usb_disconnect")[1]!.args).toEqual({ connectionId });
    await button(page, "发送画面到 USB 设备").waitFor(WAIT);
  });
});
