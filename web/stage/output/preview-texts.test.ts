// The preview panel's lines as filled from the producer's snapshot and diagnostic and the
// device's local status, and its label tables.
import { describe, expect, it } from "vitest";
import { validateLocalStatus } from "../../clients/device/snapshots";
import { localStatus } from "../../test-support/device";
import type { ProducerDiagnostic, ProducerSnapshot } from "./output-producer";
import {
  countersLine,
  diagnosticLines,
  phaseLabel,
  phaseText,
  receiptLine,
} from "./preview-texts";
import { createTimingProfile } from "./timing-profile";

const SNAPSHOT: ProducerSnapshot = {
  phase: "running",
  fps: 25,
  width: 480,
  height: 480,
  captured: 40,
  delivered: 37,
  busyDrops: 1,
  staleDrops: 2,
  oversizedDrops: 4,
  lastBytes: 1536,
  readMs: 2.04,
  encodeMs: 12.96,
  deliveryMs: 3,
  quality: 0.7,
};

const DIAGNOSTIC: ProducerDiagnostic = {
  generation: 3,
  epoch: 2,
  ticks: 50,
  captured: 40,
  delivered: 37,
  producerStage: "encode",
  producerAgeMs: 6,
  deliveryStage: "credit",
  deliveryAgeMs: 11,
  lastTickAgeMs: 4,
  lastCaptureAgeMs: 9,
  pending: false,
  releasePending: false,
  rafEntries: 120,
  updateEntries: 118,
  outputEntries: 117,
  runtimeGeneration: 4,
  nativeEntries: 90,
  clockKind: "native-pull",
  nativeSequence: 89,
  nativeElapsedUs: 2_966_633,
  performance: createTimingProfile().snapshot(),
};

describe("the preview panel's lines", () => {
  it("labels every phase, and a phase it does not know as unknown", () => {
    const phases = ["idle", "negotiating", "consent", "opening", "live", "closed", "failed", ""];
    expect(phases.map(phaseLabel)).toEqual([
      "尚未连接", "正在协商", "等待设备确认", "正在打开画面", "正在传输", "已断开", "状态未知", "状态未知",
    ]);
  });

  it("fills the counters with one decimal and the drops summed", () => {
    expect(countersLine(SNAPSHOT)).toBe("本机处理 37 帧 · 最近 1.5 KiB · 读回 2.0 ms · 编码 13.0 ms · 丢帧 7");
  });

  it("gives each stream phase its text, the live one with the device's counts", () => {
    const live = validateLocalStatus(localStatus({ fps: 20, sentFrames: 120, deviceFrames: 118 }));
    expect(phaseText(live)).toBe("USB 正在传输 · 协商 20 帧/秒 · 完整写出 120 帧 · 设备提交 118 帧");
    const texts = ["negotiating", "consent", "opening", "closed"].map((phase) =>
      phaseText(validateLocalStatus(localStatus({ phase }))),
    );
    expect(texts).toEqual([
      "正在查询设备画面参数并请求连接。",
      "设备已接受请求，请确认本次 USB 连接，麦克风与相机保持关闭。",
      "设备已确认，正在打开角色画面。",
      null,
    ]);
    expect([receiptLine(null), receiptLine(1234)]).toEqual(["原生尚未确认收到生产快照", "原生快照接收时钟 1234 ms"]);
  });

  it("fills the six diagnostics lines from the status and the diagnostic", () => {
    const status = validateLocalStatus(
      localStatus({ microphoneAuthorized: true, microphonePackets: 5, problem: "tessary_connection_lost" }),
    );
    expect(diagnosticLines({ status, error: null, diagnostic: DIAGNOSTIC })).toEqual([
      "阶段 正在传输 · 错误 tessary_connection_lost",
      "USB 完整写出 12 帧 · 设备提交 10 帧（不等同实际显示帧数）",
      "播放代次 3 · 设备提交播放样本 9007199254740993（不等同可听声音）· 麦克风已授权 是· 接收麦克风包 5",
      "生产阶段 编码画面 · 等待 6 ms · 发送阶段 等待设备接收许可 · 等待 11 ms · 距最后更新 4 ms · 距完整写出 尚无 ms",
      "窗口渲染回调 120 · 更新 118· 输出入口 117 · 角色代次 4/3",
      "帧时钟 原生时钟 · 原生帧 89· 已接收 90 次",
    ]);
    // The panel's own failure comes before the status's problem.
    const failed = diagnosticLines({ status, error: "tessary_local_timeout", diagnostic: DIAGNOSTIC });
    expect(failed[0]).toBe("阶段 正在传输 · 错误 tessary_local_timeout");
  });

  it("reads as idle, with nothing counted, before a status and without a port", () => {
    expect(diagnosticLines({ status: null, error: null, diagnostic: null })).toEqual([
      "阶段 尚未连接 · 错误 无",
      "USB 完整写出 0 帧 · 设备提交 0 帧（不等同实际显示帧数）",
      "播放代次 0 · 设备提交播放样本 0（不等同可听声音）· 麦克风已授权 否· 接收麦克风包 0",
      "生产阶段 空闲 · 等待 0 ms · 发送阶段 空闲 · 等待 0 ms · 距最后更新 尚无 ms · 距完整写出 尚无 ms",
      "窗口渲染回调 0 · 更新 0· 输出入口 0 · 角色代次 0/0",
      "帧时钟 窗口时钟 · 原生帧 0· 已接收 0 次",
    ]);
  });
});
