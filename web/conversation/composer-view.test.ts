import { describe, expect, it } from "vitest";
import type { ConversationState } from "./controller/controller";
import { idleEnough, microphoneDisabled, microphoneLabel, statusText, voicePreparing } from "./composer-view";

const IDLE = {
  phase: "ready",
  connected: false,
  microphoneActive: false,
  microphoneStarting: false,
  microphoneStopping: false,
  microphonePreparation: null,
} as const;
type Mic = Pick<ConversationState, keyof typeof IDLE>;
const state = (changes: Partial<Mic> = {}): Mic => ({ ...IDLE, ...changes });
const FREE = { switching: false, cleanupUnconfirmed: false, stopped: false };

describe("the status line", () => {
  it.each([
    ["failed", false, false, {}, "模型目录加载失败"],
    ["loading", true, true, { microphoneActive: true }, "正在加载在线模型…"],
    ["ready", true, true, { microphoneActive: true, phase: "failed" }, "对话已停止"],
    ["ready", false, true, { microphoneActive: true, connected: true }, "正在聆听，点击麦克风可停止"],
    ["ready", false, true, { connected: true }, "已连接"],
    ["ready", false, true, { phase: "failed" }, "在线对话连接失败"],
    ["ready", false, true, { phase: "recovering" }, "正在恢复在线对话…"],
    ["ready", false, false, { phase: "preparing" }, "正在准备在线对话…"],
    ["ready", false, true, { phase: "idle" }, "等待连接…"],
    ["ready", false, false, { phase: "idle" }, "正在加载角色…"],
  ] as const)("catalog %s, stopped %s, preconnect %s, %o: %s", (catalog, stopped, preconnect, changes, text) => {
    expect(statusText(catalog, stopped, preconnect, state(changes))).toBe(text);
  });
});

describe("the microphone button", () => {
  it.each([
    [{ microphoneStopping: true, microphoneActive: true }, "正在结束收音…", false],
    [{ microphoneActive: true, phase: "waiting" }, "停止收音", true],
    [{ phase: "preparing", microphonePreparation: "unlocking" }, "正在准备音频…", false],
    [{ phase: "preparing" }, "正在连接…", false],
    [{ phase: "preparing", microphonePreparation: "avatar" }, "正在准备角色…", false],
    [{ phase: "preparing", microphonePreparation: "microphone" }, "正在打开麦克风…", false],
    [{ phase: "waiting" }, "等待回答…", false],
    [{ phase: "replying" }, "打断并开始说话", true],
    [{ phase: "failed" }, "开始语音提问", false],
    [{ phase: "ready" }, "开始语音提问", true],
  ] as const)("%o reads %s (enabled: %s)", (changes, label, enabled) => {
    expect(microphoneLabel(state(changes))).toBe(label);
    expect(microphoneDisabled(FREE, state(changes))).toBe(!enabled);
  });

  it("is disabled while stopped, switching or after an unconfirmed release", () => {
    for (const flag of ["stopped", "switching", "cleanupUnconfirmed"] as const) {
      expect(microphoneDisabled({ ...FREE, [flag]: true }, state())).toBe(true);
    }
  });
});

describe("when the panel may replace the conversation", () => {
  it.each([
    [FREE, {}, true],
    [FREE, { phase: "failed" }, true],
    [FREE, { phase: "waiting" }, false],
    [FREE, { microphoneStarting: true }, false],
    [{ ...FREE, stopped: true }, { phase: "replying" }, true],
    [{ ...FREE, stopped: true, switching: true }, {}, false],
    [{ ...FREE, cleanupUnconfirmed: true }, {}, false],
  ] as const)("%o with %o: %s", (flags, changes, idle) => {
    expect(idleEnough(flags, state(changes))).toBe(idle);
  });

  it("counts a spoken turn's preparation only in audio mode with a preparation step", () => {
    const preparing = state({ phase: "preparing", microphonePreparation: "avatar" });
    expect(voicePreparing("audio", preparing)).toBe(true);
    expect(voicePreparing("text", preparing)).toBe(false);
    expect(voicePreparing("audio", state({ phase: "preparing" }))).toBe(false);
  });
});
