// AnimationPcmClient over the native double's animation port: the start algorithm and its three
// argument forms, the started mark, what each operation sends and reads, and the stream family.
import { describe, expect, it, vi } from "vitest";
import {
  answerBuffer,
  knownBody,
  knownFace,
  writeAnimationResult,
  writePoseBatch,
  writeTailResult,
} from "../../test-support/animation-writer";
import {
  AnimationPort,
  bytes,
  inProcessInvoke,
  refuse,
  reject,
  useNativeDouble,
  value,
  type Answer,
} from "../../test-support/native-double";
import { plainRejectionCode } from "../../test-support/rejection";
import type { Invoke } from "../bridge";
import { AnimationPcmClient } from "./pcm-client";

const config = { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 };
const history = { source: knownBody(5), face: knownFace(4) };
const inShell = () => true;

function setUp() {
  const double = useNativeDouble();
  const port = new AnimationPort(double);
  const client = new AnimationPcmClient(inProcessInvoke(double), inShell);
  return { double, port, client };
}

const code = plainRejectionCode;
const pcm = (samples: number) => new Float32Array(samples).map((_, i) => Math.sin(i / 10));

describe("start", () => {
  it("sends its three argument forms, with owner ids from one counter", async () => {
    const { double, client } = setUp();
    await client.start(24000);
    await client.finish();
    await client.start(16000, config);
    await client.finish();
    await client.start(24000, config, history);
    await client.finish();
    await client.start(24000, config, history, "realtime");
    const args = double.callsOf("animation_pcm_start").map((call) => call.args as Record<string, unknown>);
    const first = args[1]!.ownerId as number;
    const plainHistory = { source: Array.from(history.source), face: Array.from(history.face) };
    expect(args).toEqual([
      { inputRate: 24000 },
      { inputRate: 16000, generationConfig: config, ownerId: first },
      { inputRate: 24000, generationConfig: config, ownerId: first + 1, initialHistory: plainHistory },
      {
        inputRate: 24000,
        generationConfig: config,
        ownerId: first + 2,
        initialHistory: plainHistory,
        streamKind: "realtime",
      },
    ]);
  });

  it("passes the input rate on unbounded, and the native refusal clears the mark", async () => {
    const { double, client } = setUp();
    expect(await code(client.start(7999))).toBe("animation_pcm_rate_rejected");
    expect(double.callsOf("animation_pcm_start")[0]?.args).toEqual({ inputRate: 7999 });
    await client.start(192000);
  });

  // Each row: the start's arguments and the code, refused before anything is invoked.
  const refused: ReadonlyArray<readonly [string, readonly unknown[], string]> = [
    ["a history without a config", [24000, undefined, history], "animation_pcm_invalid_history"],
    ["a history without a config before a bad stream kind", [24000, null, history, "x"], "animation_pcm_invalid_history"],
    ["a stream kind other than realtime", [24000, config, history, "batch"], "animation_pcm_invalid_stream"],
    ["a stream kind without a history", [24000, config, undefined, "realtime"], "animation_pcm_invalid_stream"],
    ["a stream kind without config and history", [24000, undefined, undefined, "realtime"], "animation_pcm_invalid_stream"],
    ["a stream kind before a bad config", [24000, { seed: 1 }, history, "x"], "animation_pcm_invalid_stream"],
    ["a bad config", [24000, { ...config, seed: 1.5 }], "animation_pcm_invalid_config"],
    ["a bad config before a bad history", [24000, { ...config, bodyStyle: 83 }, { source: [] }], "animation_pcm_invalid_config"],
    ["a bad history", [24000, config, { source: history.source.subarray(1), face: history.face }], "animation_pcm_invalid_history"],
  ];
  it.each(refused)("refuses %s without invoking, and stays free", async (_name, args, expected) => {
    const { double, client } = setUp();
    const start = client.start.bind(client) as (...a: unknown[]) => Promise<void>;
    expect(await code(start(...args))).toBe(expected);
    expect(double.calls).toEqual([]);
    await client.start(24000);
  });
});

describe("the started mark", () => {
  it("makes a second start busy, also after a cancel; a finish frees it", async () => {
    const { double, client } = setUp();
    await client.start(24000, config);
    expect(await code(client.start(24000))).toBe("animation_pcm_busy");
    await client.cancel();
    expect(await code(client.start(24000))).toBe("animation_pcm_busy");
    expect(double.callsOf("animation_pcm_start")).toHaveLength(1);
    // The cancelled stream answers cancelled; the client is free all the same.
    expect(await code(client.finishPose())).toBe("animation_pcm_cancelled");
    await client.start(24000);
  });

  it("is cleared by a failing start, finish and finishPose, and by a successful sourceTail only", async () => {
    const double = useNativeDouble();
    const client = new AnimationPcmClient(inProcessInvoke(double), inShell);
    double.on("animation_pcm_start", reject("animation_pcm_busy"));
    expect(await code(client.start(24000, config))).toBe("animation_pcm_busy");
    double.on("animation_pcm_start", value(null));
    await client.start(24000, config);

    double.on("animation_pcm_finish_pose", reject("animation_pcm_failed"));
    expect(await code(client.finishPose())).toBe("animation_pcm_failed");
    await client.start(24000, config);
    double.on("animation_pcm_finish", bytes([1, 2, 3]));
    expect(await code(client.finish())).toBe("animation_pcm_invalid_pose");
    await client.start(24000, config);

    double.on("animation_pcm_source_tail", reject("animation_pcm_failed"));
    expect(await code(client.sourceTail(knownBody(5), knownBody(13)))).toBe("animation_pcm_failed");
    double.on("animation_pcm_source_tail", bytes(writeTailResult().slice(1)));
    expect(await code(client.sourceTail(knownBody(5), knownBody(13)))).toBe("animation_pcm_invalid_tail");
    expect(await code(client.start(24000))).toBe("animation_pcm_busy");
    double.on("animation_pcm_source_tail", bytes(writeTailResult()));
    expect(await client.sourceTail(knownBody(5), knownBody(13))).toEqual(knownBody(60));
    await client.start(24000);
  });

  it("holds the owner id that drainPose, sourceTail and cancel send", async () => {
    const { double, client } = setUp();
    await client.start(24000, config, history, "realtime");
    const ownerId = (double.callsOf("animation_pcm_start")[0]?.args as { ownerId: number }).ownerId;
    await client.pushPose(pcm(4096));
    await client.drainPose();
    await client.cancel();
    await client.sourceTail(knownBody(5), knownBody(13));
    expect(double.callsOf("animation_pcm_drain_pose")[0]?.args).toEqual({ ownerId });
    expect(double.callsOf("animation_pcm_cancel")[0]?.args).toEqual({ ownerId });
    const tail = double.callsOf("animation_pcm_source_tail")[0]?.bytes;
    expect(tail && new DataView(tail.buffer, tail.byteOffset).getBigUint64(0, true)).toBe(BigInt(ownerId));
  });

  it("refuses drainPose and sourceTail without an owner id, invoking nothing", async () => {
    const { double, client } = setUp();
    expect(await code(client.drainPose())).toBe("animation_pcm_owner_rejected");
    await client.start(24000);
    expect(await code(client.drainPose())).toBe("animation_pcm_owner_rejected");
    expect(await code(client.sourceTail(knownBody(5), knownBody(13)))).toBe("animation_pcm_owner_rejected");
    expect(double.calls.map((call) => call.command)).toEqual(["animation_pcm_start"]);
    await client.cancel();
    expect(double.callsOf("animation_pcm_cancel")[0]?.args).toEqual({});
  });

  it("makes cancel do nothing when not started", async () => {
    const { double, client } = setUp();
    await client.cancel();
    expect(double.calls).toEqual([]);
  });

  it("refuses a bad tail request before invoking", async () => {
    const { double, client } = setUp();
    await client.start(24000, config);
    const nan = knownBody(13);
    nan[0] = NaN;
    expect(await code(client.sourceTail(knownBody(5), nan))).toBe("animation_pcm_invalid_tail");
    expect(double.callsOf("animation_pcm_source_tail")).toEqual([]);
  });
});

describe("owner ids", () => {
  it("rise 1, 2, 3 across the page's clients", async () => {
    vi.resetModules();
    const { AnimationPcmClient: Fresh } = await import("./pcm-client");
    const double = useNativeDouble();
    new AnimationPort(double);
    const invoke = inProcessInvoke(double);
    const clients = [new Fresh(invoke, inShell), new Fresh(invoke, inShell)];
    await clients[0]!.start(24000, config);
    await clients[0]!.finish();
    await clients[1]!.start(24000);
    await clients[1]!.finish();
    await clients[1]!.start(24000, config);
    await clients[1]!.finish();
    await clients[0]!.start(24000, config, history);
    const owners = double.callsOf("animation_pcm_start").map((call) => (call.args as { ownerId?: number }).ownerId);
    expect(owners).toEqual([1, undefined, 2, 3]);
  });
});

describe("pushing and reading", () => {
  it("sends a byte array as it is and views anything else as its bytes", async () => {
    const { double, client } = setUp();
    await client.start(24000);
    const samples = pcm(64);
    const view = samples.subarray(16, 32);
    await client.push(new Uint8Array(samples.buffer));
    await client.push(view);
    await client.pushPose(samples.buffer);
    await client.pushPose(new DataView(samples.buffer, 8, 16));
    const sent = double.calls.filter((call) => call.bytes !== undefined).map((call) => Array.from(call.bytes!));
    const bytesOf = (buffer: ArrayBufferLike, offset: number, length: number) =>
      Array.from(new Uint8Array(buffer, offset, length));
    expect(sent).toEqual([
      bytesOf(samples.buffer, 0, 256),
      bytesOf(samples.buffer, 64, 64),
      bytesOf(samples.buffer, 0, 256),
      bytesOf(samples.buffer, 8, 16),
    ]);
    const push = client.push.bind(client) as (pcm: unknown) => Promise<unknown>;
    expect(await code(push([0, 0, 0, 0]))).toBe("animation_pcm_requires_bytes");
    expect(double.callsOf("animation_pcm_push")).toHaveLength(2);
  });

  it("answers the frames of every whole 0.4 s window of audio, and the rest at the finish", async () => {
    const { client } = setUp();
    // At 48000 Hz a window is 19200 samples: the fifth push of 4096 completes the first.
    await client.start(48000, config);
    for (let i = 0; i < 4; i += 1) {
      expect(await client.push(pcm(4096))).toEqual({ windows: 0, frames: 0, sourceKind: "playback-pcm", body: knownBody(0) });
    }
    expect(await client.push(pcm(4096))).toEqual({ windows: 1, frames: 12, sourceKind: "playback-pcm", body: knownBody(12) });
    for (let i = 0; i < 4; i += 1) {
      expect((await client.pushPose(pcm(4096))).frames).toBe(0);
    }
    expect(await client.pushPose(pcm(4096))).toEqual({ windows: 1, frames: 12, body: knownBody(12, 12), face: knownFace(12, 12) });
    expect(await client.finishPose()).toEqual({ windows: 1, frames: 12, body: knownBody(12, 24), face: knownFace(12, 24) });
  });

  // Each row: a push_pose answer the client refuses as a malformed pose batch.
  const malformed: ReadonlyArray<readonly [string, Answer]> = [
    ["an animation result", bytes(writeAnimationResult(3, knownBody(12)))],
    ["a batch with one byte too many", bytes([...writePoseBatch(knownBody(12), knownFace(12)), 0])],
  ];
  it.each(malformed)("refuses %s with animation_pcm_invalid_pose", async (_name, answer) => {
    const { double, client } = setUp();
    await client.start(24000, config);
    double.on("animation_pcm_push_pose", answer);
    double.on("animation_pcm_drain_pose", answer);
    expect(await code(client.pushPose(pcm(4)))).toBe("animation_pcm_invalid_pose");
    expect(await code(client.drainPose())).toBe("animation_pcm_invalid_pose");
  });
});

describe("failures", () => {
  // Each row: how the native side fails a push, and the code the client fails with.
  const rejections: ReadonlyArray<readonly [string, Answer, string]> = [
    ["a listed code", reject("animation_pcm_too_long"), "animation_pcm_too_long"],
    ["animation_not_installed", reject("animation_not_installed"), "animation_pcm_not_installed"],
    ["animation_unavailable", reject("animation_unavailable"), "animation_pcm_not_installed"],
    ["animation_pcm_config_rejected", reject("animation_pcm_config_rejected"), "animation_pcm_failed"],
    ["resource_dir_unavailable", reject("resource_dir_unavailable"), "animation_pcm_failed"],
    ["a shell text", refuse("command animation_pcm_push not found"), "animation_pcm_failed"],
    ["an object", reject({ code: "animation_pcm_busy" }), "animation_pcm_failed"],
  ];
  it.each(rejections)("turns %s into its code", async (_name, answer, expected) => {
    const { double, client } = setUp();
    double.on("animation_pcm_push", answer);
    expect(await code(client.push(pcm(4)))).toBe(expected);
  });

  it("invokes nothing outside the shell, where every operation is animation_pcm_not_installed", async () => {
    const calls: string[] = [];
    const invoke: Invoke = (command) => {
      calls.push(command);
      return Promise.resolve(null);
    };
    const client = new AnimationPcmClient(invoke, () => false);
    const operations = [
      client.start(24000, config, history, "realtime"),
      client.push(pcm(4)),
      client.finish(),
      client.pushPose(pcm(4)),
      client.finishPose(),
      client.drainPose(),
      client.sourceTail(knownBody(5), knownBody(13)),
      client.cancel(),
    ];
    for (const operation of operations) {
      expect(await code(operation)).toBe("animation_pcm_not_installed");
    }
    expect(calls).toEqual([]);
  });

  it("reads a rejection that is an Error by its message", async () => {
    const client = new AnimationPcmClient(() => Promise.reject(new Error("animation_pcm_not_started")), inShell);
    expect(await code(client.push(answerBuffer(new Uint8Array(4))))).toBe("animation_pcm_not_started");
  });
});
