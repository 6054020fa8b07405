// The recorded-audio source's texts: what each of its failures says, and its progress report.
// Every text is the system's own; templates keep their placeholders and are filled by replacement.
import { failureText } from "../../clients/errors";
import type { GenerationConfig } from "../../clients/shared-data";
import { isReferenceConfig } from "./profile";

const ERROR_TEXTS: Readonly<Record<string, string>> = {
  recorded_audio_stream_cancelled: "录制音频推理已取消。",
  recorded_audio_stream_invalid_batch: "本地动作输出无效。",
  recorded_audio_stream_frame_cap: "动作时长超过上限。",
  recorded_audio_stream_warmup_timeout: "首窗推理超时（1 秒内未产生窗口）。",
  recorded_audio_stream_busy: "本地动作会话忙，请稍后重试。",
  recorded_audio_stream_not_prepared: "录制音频推理尚未就绪。",
  recorded_audio_stream_invalid_argument: "音频时钟无效。",
  recorded_audio_stream_cleanup_failed: "本地动作会话释放失败，已阻止后续起始。",
  recorded_audio_stream_invalid_audio: "录制音频资源无效。",
  recorded_audio_source_failed: "音频输出初始化失败。",
  recorded_audio_resume_failed: "音频输出恢复失败。",
  recorded_audio_playback_not_ready: "音频输出尚未就绪。",
  recorded_audio_audio_unavailable: "当前环境不支持音频输出。",
  recorded_audio_missing: "录制音频资源缺失。",
  recorded_audio_not_installed: "本地动作组件未安装。",
  recorded_audio_invalid: "录制音频资源无效。",
  meeting_animation_pcm_overflow: "本地动作队列溢出。",
};

const UNAVAILABLE_TEXT = "录制音频推理不可用。";

/** The text the page shows for a failure of the recorded-audio source, by its message. */
export function describeRecordedAudioError(error: unknown): string {
  const code = failureText(error);
  return code !== undefined && Object.hasOwn(ERROR_TEXTS, code)
    ? ERROR_TEXTS[code]!
    : UNAVAILABLE_TEXT;
}

const CLEANUP_FAILED = "recorded_audio_stream_cleanup_failed";

/** The text of a failed stream: one whose consumer could not be let go says so, whatever else
 *  went wrong, as nothing may start beside it any more. */
export function describeStreamFailure(failure: unknown): string {
  const cleanup =
    typeof failure === "object" &&
    failure !== null &&
    (failure as { cleanupError?: unknown }).cleanupError !== undefined;
  return describeRecordedAudioError(cleanup ? CLEANUP_FAILED : failure);
}

/** What the stage shows of the source besides its failures. */
export const RECORDED_AUDIO_STAGE_TEXTS = {
  /** Followed by the profile's parse error. */
  profileInvalid: "配置无效：",
  underrun:
    "音频领先于已生成动作（欠载）：已暂停音频与动作并终止本次流式推理，请重新点击“录制音频 → ONNX → Ivra”。",
  notReady: "录制音频未就绪，请重新“录制音频 → ONNX → Ivra”。",
} as const;

// ---- the progress report ----

const REPORT_TEMPLATE =
  "配置 <config> · 录音 <seconds>s · 产出 <windows> 窗 / <frames> 帧 · 输入 <samples> 个样本 · 音频主时钟 每秒 30 帧索引<tail> · 连续生成（source-427-continuous；非原版逐帧一致、非正式在线对话、未完成全部模型输入对齐）";
const CONFIG_TEMPLATE =
  "身体步数 <bodySteps> / 面部步数 <faceSteps> / 身体风格 <bodyStyle> / 面部风格 <faceStyle> / 随机种子 <seed>（录制参考值）";
const DEFAULT_CONFIG_TEXT = "默认 8/23/4/4/-1（录制参考值）";
const REFERENCE_LABEL = "录制参考值";
const EXPERIMENT_LABEL = "实验配置";
const STREAMING_TAIL = "；生成中…（音频主时钟播放中，窗口/帧/输入随流式推理增长）";
const AUDIO_LONGER_TAIL = "；音频比动作长 <d>s，尾部保持最后一帧（不补动作、不裁音频）";
const SAME_LENGTH_TAIL = "；音频与动作等长";

/** How far audio may outlast the motion before the report names it, in seconds. */
const SAME_LENGTH_TOLERANCE = 0.001;
const FRAME_RATE = 30;

/** What the report is made of. */
export interface RecordedAudioReportState {
  /** The generation config the stream was started with; null when none was stored. */
  readonly config: GenerationConfig | null;
  /** The clip's length in seconds. */
  readonly audioSeconds: number;
  /** Windows and frames generated, samples pushed, so far. */
  readonly windows: number;
  readonly frames: number;
  readonly samples: number;
}

function fill(template: string, values: Readonly<Record<string, string | number>>): string {
  return Object.entries(values).reduce(
    (text, [name, value]) => text.replace(`<${name}>`, () => String(value)),
    template,
  );
}

function configText(config: GenerationConfig | null): string {
  if (config === null) {
    return DEFAULT_CONFIG_TEXT;
  }
  const text = fill(CONFIG_TEMPLATE, { ...config });
  return isReferenceConfig(config) ? text : text.replace(REFERENCE_LABEL, EXPERIMENT_LABEL);
}

/** The progress report while the stream runs, or once it finished (`final`): then it says how much
 *  longer the audio is than the motion, which holds its last frame meanwhile. */
export function formatRecordedAudioReport(state: RecordedAudioReportState, final: boolean): string {
  let tail = STREAMING_TAIL;
  if (final) {
    const longer = state.audioSeconds - state.frames / FRAME_RATE;
    tail =
      longer > SAME_LENGTH_TOLERANCE
        ? fill(AUDIO_LONGER_TAIL, { d: longer.toFixed(2) })
        : SAME_LENGTH_TAIL;
  }
  return fill(REPORT_TEMPLATE, {
    config: configText(state.config),
    seconds: state.audioSeconds.toFixed(1),
    windows: state.windows,
    frames: state.frames,
    samples: state.samples,
    tail,
  });
}
