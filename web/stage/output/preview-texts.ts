// The device preview panel's texts, and the lines it fills from the producer's snapshot and
// diagnostic and the device's local status. A line with placeholders is kept whole and filled by
// replacing each placeholder, so that the wording stays exactly the product's.
import type { DeviceCode } from "../../clients/device/codes";
import { IDLE_LOCAL_STATUS, type TessaryLocalStatus } from "../../clients/device/snapshots";
import type { DeliveryStage, ProducerDiagnostic, ProducerSnapshot, ProducerStage } from "./output-producer";

export const PREVIEW_TEXTS = {
  section: "Tessary 画面预览",
  heading: "Tessary 半身画面预览",
  intro: "480×480 本机 JPEG 预览，使用当前角色与动作。可将当前角色画面发送到已连接的 USB 设备。",
  rate: "输出档位 ",
  rateUnit: " 帧/秒",
  preview: "预览当前画面",
  stopPreview: "停止预览",
  startFailed: "画面输出暂不可用，请稍后重试。",
  producerFailed: "画面输出失败，已停止输出。",
  connect: "发送画面到 USB 设备",
  disconnect: "断开 USB 输出",
  disconnectFailed: "USB 关闭尚未完成，请重试。",
  noReceipt: "原生尚未确认收到生产快照",
  confirmTest: "确认本次测试连接",
  confirmingTest: "等待设备实际确认",
  diagnostics: "USB 连接诊断",
  defaultName: "角色",
} as const;

export const COUNTERS_LINE =
  "本机处理 <delivered> 帧 · 最近 <lastBytes / 1024, one decimal> KiB · 读回 <readMs, one decimal> ms · 编码 <encodeMs, one decimal> ms · 丢帧 <busy + stale + oversized drops>";
export const RECEIPT_LINE = "原生快照接收时钟 <receipt> ms";

export const PHASE_TEXTS = {
  negotiating: "正在查询设备画面参数并请求连接。",
  consent: "设备已接受请求，请确认本次 USB 连接，麦克风与相机保持关闭。",
  opening: "设备已确认，正在打开角色画面。",
  live: "USB 正在传输 · 协商 <fps> 帧/秒 · 完整写出 <sentFrames> 帧 · 设备提交 <deviceFrames> 帧",
} as const;

export const DIAGNOSTIC_LINES = [
  "阶段 <phase label> · 错误 <code, problem or 无>",
  "USB 完整写出 <sentFrames> 帧 · 设备提交 <deviceFrames> 帧（不等同实际显示帧数）",
  "播放代次 <audioGeneration> · 设备提交播放样本 <playbackSamples>（不等同可听声音）· 麦克风已授权 <是|否>· 接收麦克风包 <microphonePackets>",
  "生产阶段 <producer stage label> · 等待 <producerAgeMs> ms · 发送阶段 <delivery stage label> · 等待 <deliveryAgeMs> ms · 距最后更新 <lastTickAgeMs or 尚无> ms · 距完整写出 <lastDeliveryAgeMs or 尚无> ms",
  "窗口渲染回调 <rafEntries> · 更新 <updateEntries>· 输出入口 <outputEntries> · 角色代次 <runtimeGeneration>/<generation>",
  "帧时钟 <原生时钟|窗口时钟> · 原生帧 <nativeSequence>· 已接收 <nativeEntries> 次",
] as const;

const PHASE_LABELS: Readonly<Record<string, string>> = {
  idle: "尚未连接",
  negotiating: "正在协商",
  consent: "等待设备确认",
  opening: "正在打开画面",
  live: "正在传输",
  closed: "已断开",
};
const UNKNOWN_PHASE_LABEL = "状态未知";

export const PRODUCER_STAGE_LABELS: Readonly<Record<ProducerStage, string>> = {
  idle: "空闲",
  read: "读取画面",
  encode: "编码画面",
};

export const DELIVERY_STAGE_LABELS: Readonly<Record<DeliveryStage, string>> = {
  idle: "空闲",
  write: "写入设备",
  credit: "等待设备接收许可",
};

const NOTHING_YET = "尚无";
const NO_ERROR = "无";

/** A local status phase as the diagnostics name it; one the table lacks is "状态未知". */
export function phaseLabel(phase: string): string {
  return Object.hasOwn(PHASE_LABELS, phase) ? PHASE_LABELS[phase]! : UNKNOWN_PHASE_LABEL;
}

/** `template` with each `<name>` of `values` replaced by its value. */
export function fillLine(template: string, values: Readonly<Record<string, string | number>>): string {
  let line = template;
  for (const [name, value] of Object.entries(values)) {
    line = line.replaceAll(`<${name}>`, String(value));
  }
  return line;
}

const oneDecimal = (value: number) => value.toFixed(1);

/** The line under the preview canvas. */
export function countersLine(snapshot: ProducerSnapshot): string {
  return fillLine(COUNTERS_LINE, {
    delivered: snapshot.delivered,
    "lastBytes / 1024, one decimal": oneDecimal(snapshot.lastBytes / 1024),
    "readMs, one decimal": oneDecimal(snapshot.readMs),
    "encodeMs, one decimal": oneDecimal(snapshot.encodeMs),
    "busy + stale + oversized drops": snapshot.busyDrops + snapshot.staleDrops + snapshot.oversizedDrops,
  });
}

/** The text of a stream's phase, or null for a phase without one. */
export function phaseText(status: TessaryLocalStatus): string | null {
  switch (status.phase) {
    case "negotiating":
    case "consent":
    case "opening":
      return PHASE_TEXTS[status.phase];
    case "live":
      return fillLine(PHASE_TEXTS.live, {
        fps: status.fps,
        sentFrames: status.sentFrames,
        deviceFrames: status.deviceFrames,
      });
    default:
      return null;
  }
}

export function receiptLine(receipt: number | null): string {
  return receipt === null ? PREVIEW_TEXTS.noReceipt : fillLine(RECEIPT_LINE, { receipt });
}

/** What the diagnostics are read from: the last local status (none before the first), the
 *  panel's last failure code, and the producer's last diagnostic (none without a port). */
export interface DiagnosticSources {
  readonly status: TessaryLocalStatus | null;
  readonly error: DeviceCode | null;
  readonly diagnostic: ProducerDiagnostic | null;
}

/** The six diagnostics lines. Without a status they read as the idle one; without a diagnostic
 *  the producer reads as idle with nothing counted. */
export function diagnosticLines({ status, error, diagnostic }: DiagnosticSources): string[] {
  const local = status ?? IDLE_LOCAL_STATUS;
  const ageOrNothing = (age: number | undefined) => (age === undefined ? NOTHING_YET : age);
  const values = [
    {
      "phase label": phaseLabel(local.phase),
      "code, problem or 无": error ?? local.problem ?? NO_ERROR,
    },
    { sentFrames: local.sentFrames, deviceFrames: local.deviceFrames },
    {
      audioGeneration: local.audioGeneration,
      playbackSamples: local.playbackSamples,
      "是|否": local.microphoneAuthorized ? "是" : "否",
      microphonePackets: local.microphonePackets,
    },
    {
      "producer stage label": PRODUCER_STAGE_LABELS[diagnostic?.producerStage ?? "idle"],
      producerAgeMs: diagnostic?.producerAgeMs ?? 0,
      "delivery stage label": DELIVERY_STAGE_LABELS[diagnostic?.deliveryStage ?? "idle"],
      deliveryAgeMs: diagnostic?.deliveryAgeMs ?? 0,
      "lastTickAgeMs or 尚无": ageOrNothing(diagnostic?.lastTickAgeMs),
      "lastDeliveryAgeMs or 尚无": ageOrNothing(diagnostic?.lastDeliveryAgeMs),
    },
    {
      rafEntries: diagnostic?.rafEntries ?? 0,
      updateEntries: diagnostic?.updateEntries ?? 0,
      outputEntries: diagnostic?.outputEntries ?? 0,
      runtimeGeneration: diagnostic?.runtimeGeneration ?? 0,
      generation: diagnostic?.generation ?? 0,
    },
    {
      "原生时钟|窗口时钟": diagnostic?.clockKind === "native-pull" ? "原生时钟" : "窗口时钟",
      nativeSequence: diagnostic?.nativeSequence ?? 0,
      nativeEntries: diagnostic?.nativeEntries ?? 0,
    },
  ];
  return DIAGNOSTIC_LINES.map((template, index) => fillLine(template, values[index]!));
}
