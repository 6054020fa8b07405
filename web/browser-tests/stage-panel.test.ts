// The stage's control panel in Chromium (harness page, the stage in the panel presentation over
// the native double): it renders its blocks and texts; choosing the twin loads it and drops the
// local generation settings; the source display pauses a stopped synthetic motion and draws it,
// the slider and the step buttons move the readout, and a recorded replay there shows the face
// legend in its region colours; while the recorded audio streams, stepping is disabled; a body
// style out of range shows its parse text and leaves the motion alone. The page's policy is
// checked at the end of every test.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { RecordedAudioFile, reject } from "../test-support/native-double";
import { openPanelStage } from "../test-support/panel-stage";
import type { Rgb } from "../test-support/pixels";
import { canvasPixels } from "../test-support/stage-page";
import { PROFILE_INVALID } from "../stage/recorded-audio/profile";
import { RECORDED_AUDIO_SAMPLES } from "../stage/recorded-audio/reader";

const chromium = useChromium();
const WAIT = { timeout: 30_000 };
/** The skeleton overlay's line colour. */
const OVERLAY: Rgb = [0x2a, 0x7f, 0xff];

const panel = (page: Page) => page.getByRole("region", { name: "角色外观" });
const button = (page: Page, name: string) => panel(page).getByRole("button", { name, exact: true });
const note = (page: Page, key: string) => panel(page).locator(`[data-note="${key}"]`);
const readout = (page: Page) => panel(page).locator('[data-panel="readout"]').innerText();
const motionState = (page: Page) => page.evaluate(() => window.harness.avatarStage.core()!.motionState);

/** The panel once the model is ready and the load's own local ONNX run has settled. */
async function readyPanel(page: Page, source: string): Promise<void> {
  await page.waitForFunction((source) => {
    const core = window.harness.avatarStage.core();
    const store = core?.stage.playback.snapshot();
    return core?.view.kind === "ready" && store?.source === source && !store.loading;
  }, source, WAIT);
  await note(page, "digest").waitFor(WAIT);
}

describe("the stage's control panel", () => {
  it("renders its blocks, and choosing the twin loads it without the local generation settings", async () => {
    const page = await openPanelStage(chromium);
    await readyPanel(page, "local-inference");
    const section = panel(page);
    expect(await section.getAttribute("class")).toMatch(/^stage-panel /);
    for (const text of ["外观选择不会更改对话角色或记忆。", "外观来源", "显示与视角", "动作来源与播放", "Ivra 本地配置（录制音频推理）"]) {
      expect(await section.getByText(text, { exact: true }).count(), text).toBe(1);
    }
    expect(await section.getByRole("region", { name: "Tessary 画面预览" }).count()).toBe(1);
    expect(await note(page, "source").innerText()).toBe("源:本地 ONNX 动作 · 已停止");
    expect(await note(page, "digest").innerText()).toMatch(/^校验摘要 [0-9a-f]{8}… · 元数据版本 1$/);
    expect(await section.locator('[data-panel="settings"]').count()).toBe(1);
    expect(await section.getByLabel("面部特写").getAttribute("data-face-focus")).toBe("off");
    await section.getByLabel("面部特写").check();
    expect(await section.getByLabel("面部特写").getAttribute("data-face-focus")).toBe("on");

    await section.getByLabel("已安装外观").selectOption("ivra-twin");
    await page.waitForFunction(() => window.harness.avatarStage.core()!.operations.selectedAssetId === "ivra-twin");
    await readyPanel(page, "local-inference");
    expect(await page.evaluate(() => window.harness.avatarStage.core()!.stage.replayDriver)).toBeNull();
    expect(await section.locator('[data-panel="settings"]').count()).toBe(0);
    expect(await section.getByLabel("已安装外观").inputValue()).toBe("ivra-twin");
    expect(await section.getByLabel("面部特写").getAttribute("data-face-focus")).toBe("off");
  });

  it("pauses a stopped synthetic motion in the source display and draws it; the slider and steps move the readout", async () => {
    // No local ONNX fixture: the synthetic motion committed at load stays.
    const page = await openPanelStage(chromium, 30_000, (double) => double.on("animation_fixture_run", reject("animation_not_installed")));
    await readyPanel(page, "synthetic");
    expect(await note(page, "source").innerText()).toBe("源:合成动作（占位，非真实输出） · 已停止");
    expect(await note(page, "problem").innerText()).toBe("诊断提示：本地动作组件未安装。");
    expect(await readout(page)).toBe("1/60");

    await panel(page).getByLabel("源骨架", { exact: true }).check();
    await expect.poll(() => note(page, "source").innerText(), WAIT).toBe("源:合成动作（占位，非真实输出） · 已暂停");
    expect(await motionState(page)).toMatchObject({ phase: "paused", frameIndex: 0 });
    expect(await note(page, "source-space").count()).toBe(1);
    await expect
      .poll(async () => (await canvasPixels(page)).count(OVERLAY, 24), WAIT)
      .toBeGreaterThan(30);

    await panel(page).getByLabel("源骨架帧").fill("41");
    await expect.poll(() => readout(page), WAIT).toBe("42/60");
    await button(page, "下一帧").click();
    await expect.poll(() => readout(page), WAIT).toBe("43/60");
    await button(page, "上一帧").click();
    await button(page, "上一帧").click();
    await expect.poll(() => readout(page), WAIT).toBe("41/60");
    expect(await motionState(page)).toMatchObject({ phase: "paused", frameIndex: 40 });

    // A recorded replay carries a face: the source display then shows the face view's legend.
    await button(page, "录制动作输出回放").click();
    const swatches = note(page, "face-legend").locator("[data-swatch]");
    await swatches.first().waitFor(WAIT);
    const colours = await swatches.evaluateAll((spans) => spans.map((span) => [getComputedStyle(span).backgroundColor, span.parentElement!.textContent]));
    expect(colours).toEqual([
      ["rgb(240, 235, 227)", "皮肤（含鼻/嘴）"],
      ["rgb(125, 79, 196)", "眉毛"],
      ["rgb(58, 120, 214)", "眼/眼睑"],
    ]);
  });

  it("blocks stepping while the recorded audio streams, and shows a profile that does not parse without touching the motion", async () => {
    const clip = Float32Array.from({ length: RECORDED_AUDIO_SAMPLES }, (_, i) => 0.5 * Math.sin(i / 7));
    const page = await openPanelStage(chromium, 30_000, (double) => new RecordedAudioFile(double, { clip }));
    await readyPanel(page, "local-inference");
    const before = await motionState(page);

    await panel(page).getByText("Ivra 本地配置（录制音频推理）", { exact: true }).click();
    const bodyStyle = panel(page).getByLabel("身体风格（0–82；录制参考值 8）");
    await bodyStyle.fill("83");
    await expect.poll(() => panel(page).locator('[data-panel="profile-invalid"]').innerText(), WAIT).toBe(`配置无效：${PROFILE_INVALID}`);
    expect(await motionState(page)).toEqual(before);
    await bodyStyle.fill("8");
    expect(await panel(page).locator('[data-panel="profile-invalid"]').count()).toBe(0);

    await button(page, "录制音频 → ONNX → Ivra").click();
    await page.waitForFunction(() => window.harness.avatarStage.core()!.motionState.audioLive, undefined, WAIT);
    await expect.poll(() => button(page, "取消推理").isEnabled(), WAIT).toBe(true);
    expect(await button(page, "录制音频 → ONNX → Ivra").isDisabled()).toBe(true);
    expect(await button(page, "上一帧").isDisabled()).toBe(true);
    expect(await button(page, "下一帧").isDisabled()).toBe(true);
    expect(await panel(page).getByLabel("源骨架帧").isDisabled()).toBe(true);
    // A disabled button clicked by a script does nothing.
    const frame = (await motionState(page)).frameIndex;
    await button(page, "下一帧").evaluate((element: HTMLButtonElement) => element.click());
    expect((await motionState(page)).frameIndex).toBe(frame);

    await button(page, "取消推理").click();
    await page.waitForFunction(() => window.harness.avatarStage.core()!.motionState.audioStatus === "idle", undefined, WAIT);
  });
});
