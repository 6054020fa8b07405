// The page's side of the speech-animation port: one stream at a time per client, started with an
// input rate and optionally the character's generation config and history, fed with PCM bytes,
// drained and finished, and ended by a motion tail. Every failure is a plain error of the stream
// family; no partial frames are ever returned.
import type { Invoke } from "../bridge";
import { ANIMATION_PCM_FAMILY, pcmError, withinFamily, type AnimationPcmCode } from "./codes";
import {
  readAnimationResult,
  readPoseBatch,
  readTailResult,
  writeSourceTailRequest,
  type AnimationResult,
  type PoseBatch,
} from "./formats";
import { validateGenerationConfig, validateInitialHistory } from "./inputs";

export type PcmBytes = ArrayBuffer | ArrayBufferView;

// Owner ids are drawn from one counter for the whole page, so that no two streams of any clients
// ever share one.
let lastOwnerId = 0;

function nextOwnerId(): number {
  lastOwnerId += 1;
  return lastOwnerId;
}

/** `pcm` as the raw body: a byte array as it is, any other binary value viewed as its bytes. */
function rawBody(pcm: unknown): Uint8Array {
  if (pcm instanceof Uint8Array) {
    return pcm;
  }
  if (ArrayBuffer.isView(pcm)) {
    return new Uint8Array(pcm.buffer, pcm.byteOffset, pcm.byteLength);
  }
  if (pcm instanceof ArrayBuffer) {
    return new Uint8Array(pcm);
  }
  // Nothing to send as a raw body: the native side answers the same for a body that is no bytes.
  throw pcmError("animation_pcm_requires_bytes");
}

const absent = (value: unknown) => value === undefined || value === null;

interface Started {
  /** The stream's owner id; undefined for a stream started without a config. */
  readonly ownerId: number | undefined;
}

export class AnimationPcmClient {
  private started: Started | undefined;

  /** `inShell` tells whether the page runs inside the desktop shell; outside it nothing is
   *  invoked and every operation fails with `animation_pcm_not_installed`. */
  constructor(
    private readonly invoke: Invoke,
    private readonly inShell: () => boolean,
  ) {}

  /** Starts a stream at `inputRate` (passed on as given: the native side bounds it). With a
   *  config the stream gets an owner id; a history needs a config; a stream kind needs both. */
  async start(
    inputRate: number,
    config?: unknown,
    history?: unknown,
    streamKind?: unknown,
  ): Promise<void> {
    this.requireShell();
    if (this.started !== undefined) {
      throw pcmError("animation_pcm_busy");
    }
    if (!absent(history) && absent(config)) {
      throw pcmError("animation_pcm_invalid_history");
    }
    if (!absent(streamKind) && (streamKind !== "realtime" || absent(config) || absent(history))) {
      throw pcmError("animation_pcm_invalid_stream");
    }
    const args: Record<string, unknown> = { inputRate };
    let ownerId: number | undefined;
    if (!absent(config)) {
      args.generationConfig = validateGenerationConfig(config);
      ownerId = nextOwnerId();
      args.ownerId = ownerId;
      if (!absent(history)) {
        args.initialHistory = validateInitialHistory(history);
        if (!absent(streamKind)) {
          args.streamKind = streamKind;
        }
      }
    }
    this.started = { ownerId };
    try {
      await withinFamily(ANIMATION_PCM_FAMILY, () => this.invoke("animation_pcm_start", args));
    } catch (failure) {
      this.started = undefined;
      throw failure;
    }
  }

  /** Feeds PCM float samples (little-endian bytes); answers the body frames they completed. */
  push(pcm: PcmBytes): Promise<AnimationResult> {
    return this.call(() => this.invoke("animation_pcm_push", rawBody(pcm)), readAnimationResult);
  }

  /** Ends the stream; answers its last body frames. The client is free again either way. */
  finish(): Promise<AnimationResult> {
    return this.ending(() =>
      this.call(() => this.invoke("animation_pcm_finish", {}), readAnimationResult),
    );
  }

  /** Feeds PCM float samples; answers the body and face frames they completed. */
  pushPose(pcm: PcmBytes): Promise<PoseBatch> {
    return this.call(() => this.invoke("animation_pcm_push_pose", rawBody(pcm)), readPoseBatch);
  }

  /** Ends the stream; answers its final pose batch. The client is free again either way. */
  finishPose(): Promise<PoseBatch> {
    return this.ending(() =>
      this.call(() => this.invoke("animation_pcm_finish_pose", {}), readPoseBatch),
    );
  }

  /** Answers the frames still pending for the audio pushed so far; needs a stream with an owner. */
  drainPose(): Promise<PoseBatch> {
    return this.call(
      () => this.invoke("animation_pcm_drain_pose", { ownerId: this.ownerId() }),
      readPoseBatch,
    );
  }

  /** The 60-frame motion tail from 5 source frames into 13 target frames (32-bit float arrays);
   *  needs a stream with an owner, which it ends. */
  async sourceTail(source: Float32Array, target: Float32Array): Promise<Float32Array> {
    const tail = await this.call(
      () =>
        this.invoke(
          "animation_pcm_source_tail",
          writeSourceTailRequest(this.ownerId(), source, target),
        ),
      readTailResult,
      "animation_pcm_invalid_tail",
    );
    this.started = undefined;
    return tail;
  }

  /** Asks the native side to cancel the running stream; the client stays started until the stream
   *  is finished. Does nothing when no stream was started. */
  async cancel(): Promise<void> {
    this.requireShell();
    const started = this.started;
    if (started === undefined) {
      return;
    }
    const args = started.ownerId === undefined ? {} : { ownerId: started.ownerId };
    await withinFamily(ANIMATION_PCM_FAMILY, () => this.invoke("animation_pcm_cancel", args));
  }

  private requireShell(): void {
    if (!this.inShell()) {
      throw pcmError("animation_pcm_not_installed");
    }
  }

  private ownerId(): number {
    const ownerId = this.started?.ownerId;
    if (ownerId === undefined) {
      throw pcmError("animation_pcm_owner_rejected");
    }
    return ownerId;
  }

  /** One call whose binary answer `read` turns into frames; a refused answer is `parseCode`. */
  private async call<T>(
    send: () => Promise<unknown>,
    read: (answer: unknown) => T | undefined,
    parseCode: AnimationPcmCode = "animation_pcm_invalid_pose",
  ): Promise<T> {
    this.requireShell();
    const answer = await withinFamily(ANIMATION_PCM_FAMILY, send);
    const frames = read(answer);
    if (frames === undefined) {
      throw pcmError(parseCode);
    }
    return frames;
  }

  private async ending<T>(operation: () => Promise<T>): Promise<T> {
    try {
      return await operation();
    } finally {
      this.started = undefined;
    }
  }
}
