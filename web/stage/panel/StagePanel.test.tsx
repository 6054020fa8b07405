// The panel's markup (rendered to text in Node): the blocks in their order in the panel
// presentation, and in the stage presentation with hidden controls nothing but the viewport, the
// status line and, for a recorded motion, the transport.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { StagePresentation } from "../character/stage-texts";
import { INITIAL_MOTION_STATE, type StageMotionState } from "../stage-records";
import { INITIAL_PROFILE_FIELDS, panelModel } from "./panel-model";
import { StagePanel } from "./StagePanel";

function render(presentation: StagePresentation, motion: Partial<StageMotionState>, controlsVisible = false): string {
  const model = panelModel(
    { kind: "ready", hashPrefix: "0123abcd", metaVersion: "1" },
    { ...INITIAL_MOTION_STATE, available: true, ivraAvailable: true, ...motion },
    { display: "source", viewAngle: "front", faceFocus: true, catalogClient: true },
    [],
    null,
    INITIAL_PROFILE_FIELDS,
    presentation,
    controlsVisible,
  );
  return renderToStaticMarkup(
    <StagePanel model={model} operations={null} onProfileField={() => undefined} preview={(name) => <p data-preview-of={name} />}>
      <div data-stage-canvas="" />
      <p role="status">本地 VRM 已就绪</p>
    </StagePanel>,
  );
}

/** Where each text first appears in `html`; -1 when it does not. */
const positions = (html: string, texts: readonly string[]) => texts.map((text) => html.indexOf(text));

describe("StagePanel", () => {
  it("lays the panel presentation out in order, inside a section labelled by the title", () => {
    const html = render("panel", { loaded: true, frameCount: 30, source: "recorded-replay", faceChannels: true });
    expect(html).toMatch(/^<section aria-label="角色外观" class="stage-panel /);
    const order = positions(html, [
      'data-preview-of="角色"',
      "外观选择不会更改对话角色或记忆。",
      "外观来源",
      "显示与视角",
      "动作来源与播放",
      "Ivra 本地配置（录制音频推理）",
      "源:录制动作（原版回放） · 已停止",
      "校验摘要 0123abcd… · 元数据版本 1",
      "data-stage-canvas",
      'role="status"',
    ]);
    expect(order.every((at) => at >= 0), JSON.stringify(order)).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    // The labels keep their leading blank; the face focus box says whether it is on.
    expect(html).toContain("/> 源骨架</label>");
    expect(html).toContain('data-face-focus="on" checked=""/> 面部特写</label>');
    // The legend's swatches carry the region colours.
    expect([...html.matchAll(/data-swatch="(#[0-9a-f]{6})"/g)].map((m) => m[1])).toEqual(["#f0ebe3", "#7d4fc4", "#3a78d6"]);
    expect(html).not.toContain("录制动作播放控制");
  });

  it("keeps only the viewport, the status line and the recorded motion's transport in the stage presentation with hidden controls", () => {
    const replay = render("stage", { loaded: true, frameCount: 30, source: "recorded-replay" });
    expect(replay).toMatch(/^<section aria-label="角色外观" class="stage-stage /);
    expect(replay).toContain('role="group" aria-label="录制动作播放控制"');
    expect(replay).toContain('aria-label="播放录制动作">播放</button>');
    for (const text of ["data-preview-of", "外观选择", "外观来源", "显示与视角", "动作来源与播放", "Ivra 本地配置", "源:", "校验摘要", "<h2"]) {
      expect(replay).not.toContain(text);
    }
    const synthetic = render("stage", { loaded: true, frameCount: 30, source: "synthetic" });
    expect(synthetic).not.toContain("录制动作播放控制");
    expect(synthetic.match(/<(\w+)/g)!.slice(1)).toEqual(["<div", "<div", "<p"]);
  });

  it("shows the panel in the stage presentation when the host asks for its controls", () => {
    const html = render("stage", { loaded: true, frameCount: 30, source: "recorded-replay" }, true);
    expect(positions(html, ["动作来源与播放", "录制动作播放控制", "data-stage-canvas"]).every((at) => at >= 0)).toBe(true);
    expect(html).not.toContain("data-preview-of");
  });
});
