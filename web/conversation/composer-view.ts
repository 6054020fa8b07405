// What the conversation panel derives from the catalog and the conversation's state: whether the
// panel may replace the conversation now, and the texts of its status line and buttons.
import type { ConversationPhase, ConversationState } from "./controller/controller";
import type { ModelCatalogPhase } from "./model-catalog";
import type { InputMode } from "./direct-session/records";

export interface PanelFlags {
  readonly switching: boolean;
  readonly cleanupUnconfirmed: boolean;
  readonly stopped: boolean;
}

type MicState = Pick<
  ConversationState,
  "phase" | "microphoneActive" | "microphoneStarting" | "microphoneStopping" | "microphonePreparation"
>;

// The phases in which an operation of the user's is under way.
const BUSY: readonly ConversationPhase[] = ["preparing", "recovering", "waiting", "replying"];

/** Nothing runs that a replacement would cut into. */
export function idleEnough(flags: PanelFlags, state: MicState): boolean {
  if (flags.switching || flags.cleanupUnconfirmed) {
    return false;
  }
  return (
    flags.stopped ||
    (!state.microphoneActive &&
      !state.microphoneStarting &&
      !state.microphoneStopping &&
      !BUSY.includes(state.phase))
  );
}

/** A spoken turn is being prepared (and may be cancelled by a replacement). */
export const voicePreparing = (mode: InputMode, state: MicState): boolean =>
  mode === "audio" && state.phase === "preparing" && state.microphonePreparation !== null;

/** The status line's text. */
export function statusText(
  catalog: ModelCatalogPhase,
  stopped: boolean,
  preconnectReady: boolean,
  state: Pick<ConversationState, "phase" | "connected" | "microphoneActive">,
): string {
  if (catalog === "failed") {
    return "模型目录加载失败";
  }
  if (catalog !== "ready") {
    return "正在加载在线模型…";
  }
  if (stopped) {
    return "对话已停止";
  }
  if (state.microphoneActive) {
    return "正在聆听，点击麦克风可停止";
  }
  if (state.connected) {
    return "已连接";
  }
  switch (state.phase) {
    case "failed":
      return "在线对话连接失败";
    case "recovering":
      return "正在恢复在线对话…";
    case "preparing":
      return "正在准备在线对话…";
    default:
      return preconnectReady ? "等待连接…" : "正在加载角色…";
  }
}

export function sendLabel(phase: ConversationPhase): string {
  if (phase === "preparing") {
    return "正在连接…";
  }
  return phase === "waiting" || phase === "replying" ? "正在回答…" : "发送";
}

const PREPARATION_LABELS = {
  unlocking: "正在准备音频…",
  connecting: "正在连接…",
  avatar: "正在准备角色…",
  microphone: "正在打开麦克风…",
} as const;

export function microphoneLabel(state: MicState): string {
  if (state.microphoneStopping) {
    return "正在结束收音…";
  }
  if (state.microphoneActive) {
    return "停止收音";
  }
  switch (state.phase) {
    case "preparing":
      return PREPARATION_LABELS[state.microphonePreparation ?? "connecting"];
    case "waiting":
      return "等待回答…";
    case "replying":
      return "打断并开始说话";
    default:
      return "开始语音提问";
  }
}

/** Whether the microphone button is disabled. */
export function microphoneDisabled(flags: PanelFlags, state: MicState): boolean {
  return (
    flags.stopped ||
    flags.switching ||
    flags.cleanupUnconfirmed ||
    state.microphoneStopping ||
    (!state.microphoneActive && ["preparing", "recovering", "waiting", "failed"].includes(state.phase))
  );
}
