// The six motion sources the stage can play, with the label it shows for each, the position mode
// their body frames are drawn in and the driver that puts them on the character. The stage and
// its control panel both look a source up here.
import type { PositionMode } from "../skeleton/pose-frames";

/** Which driver serves a source on the character: the humanoid wiring driver, or the reference
 *  character's replay driver. */
export type MotionDriver = "wiring" | "replay";

export interface MotionSourceInfo {
  readonly label: string;
  readonly positionMode: PositionMode;
  readonly driver: MotionDriver;
}

const info = (label: string, positionMode: PositionMode, driver: MotionDriver): MotionSourceInfo =>
  Object.freeze({ label, positionMode, driver });

const SOURCES = {
  synthetic: info("合成动作（占位，非真实输出）", "binding-rest", "wiring"),
  "local-inference": info("本地 ONNX 动作", "binding-rest", "wiring"),
  "recorded-replay": info("录制动作（原版回放）", "frame-local", "replay"),
  "playback-pcm": info("受控 PCM（非会议语音）", "binding-rest", "wiring"),
  "recorded-audio-onnx": info("录制音频 → ONNX 连续生成", "frame-local", "replay"),
  "live-meeting-onnx": info("在线语音 PCM → 本地 ONNX 动作", "frame-local", "replay"),
} as const satisfies Record<string, MotionSourceInfo>;

export type MotionSource = keyof typeof SOURCES;

/** The source names in the table's order. */
export const MOTION_SOURCES = Object.freeze(Object.keys(SOURCES)) as readonly MotionSource[];

/** Whether a value names a motion source. */
export function isMotionSource(value: unknown): value is MotionSource {
  return typeof value === "string" && Object.hasOwn(SOURCES, value);
}

/** The label, position mode and driver of a source. */
export function motionSourceInfo(source: MotionSource): MotionSourceInfo {
  return SOURCES[source];
}
