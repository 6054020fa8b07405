// The double's side of the character stage: a catalog serving the generated models (with a
// test-chosen default, and reads a test can hold), and the frame clock as the native side keeps
// it: one owner per open, ticks on the 1/30 s grid from the open, the same owner and sequence
// rules, and switches to skip a sequence or send the elapsed time backwards once.
import { createHash, randomUUID } from "node:crypto";
import { catalogEntry, catalogOf } from "../avatar-catalog";
import { generatedFile } from "../generated-vrm";
import type { NativeDouble } from "./double";
import { bytes, reject, value, type Answer } from "./wire";

/** The generated models the catalog serves, by asset id. */
export const STAGE_MODELS = {
  ivra: { file: "ivra.vrm", displayName: "艾薇拉 Ivra", metaVersion: "1" },
  "ivra-twin": { file: "ivra-twin.vrm", displayName: "Ivra twin", metaVersion: "1" },
  "veltaro-basic": { file: "veltaro-basic.vrm", displayName: "Veltaro basic", metaVersion: "1" },
  "veltaro-basic-v0": { file: "veltaro-basic-v0.vrm", displayName: "Veltaro basic 0", metaVersion: "0" },
} as const;

export type StageModelId = keyof typeof STAGE_MODELS;

const FRAME_US = 1_000_000 / 30;

export class AvatarStageModel {
  /** The catalog's default; null answers an empty catalog, the only kind without one. */
  defaultAssetId: StageModelId | null = "ivra";
  /** The next `avatar_frame_next` answers a sequence one too far. */
  skipSequence = false;
  /** The next `avatar_frame_next` answers an elapsed time below the previous one. */
  elapsedBackwards = false;
  /** The owner now, or null. */
  owner: string | null = null;
  private openedAt = 0;
  private delivered = 0;
  private readonly files = new Map<StageModelId, ArrayBuffer>();
  private heldReads: Array<() => void> | null = null;
  private readonly wake = new Set<() => void>();

  constructor(double: NativeDouble) {
    double.on("avatar_catalog", () => value(this.catalog()));
    double.on("avatar_read", (call) => this.read(call.args));
    double.on("avatar_frame_open", () => this.open());
    double.on("avatar_frame_next", (call) => this.next(call.args as Record<string, unknown>));
    double.on("avatar_frame_close", (call) => this.close((call.args as Record<string, unknown>).ownerId));
  }

  /** The catalog entry of `id`, as the catalog answers it. */
  entry(id: StageModelId): Record<string, unknown> {
    const file = this.file(id);
    const sha = createHash("sha256").update(new Uint8Array(file)).digest("hex");
    const model = STAGE_MODELS[id];
    const entry = catalogEntry(id, 1, file.byteLength, sha);
    return { ...entry, displayName: model.displayName, vrm: { ...(entry.vrm as object), metaVersion: model.metaVersion } };
  }

  /** From now on `avatar_read` waits until `releaseReads`. */
  holdReads(): void {
    this.heldReads ??= [];
  }

  /** How many reads wait now. */
  get heldReadCount(): number {
    return this.heldReads?.length ?? 0;
  }

  /** Lets every held read answer, and the later ones answer at once. */
  releaseReads(): void {
    const held = this.heldReads ?? [];
    this.heldReads = null;
    held.forEach((release) => release());
  }

  private file(id: StageModelId): ArrayBuffer {
    let file = this.files.get(id);
    if (file === undefined) {
      file = generatedFile(STAGE_MODELS[id].file);
      this.files.set(id, file);
    }
    return file;
  }

  private catalog(): unknown {
    const ids = this.defaultAssetId === null ? [] : (Object.keys(STAGE_MODELS) as StageModelId[]);
    return catalogOf(ids.map((id) => this.entry(id)), this.defaultAssetId);
  }

  private async read(args: unknown): Promise<Answer> {
    const request = (args as { request?: { assetId?: unknown } }).request;
    const id = request?.assetId as StageModelId;
    if (!Object.hasOwn(STAGE_MODELS, id)) {
      return reject("avatar_asset_invalid");
    }
    if (this.heldReads !== null) {
      const held = this.heldReads;
      await new Promise<void>((release) => held.push(release));
    }
    return bytes(this.file(id));
  }

  private open(): Answer {
    if (this.owner !== null) {
      return reject("avatar_frame_owner_active");
    }
    this.owner = randomUUID();
    this.openedAt = performance.now();
    this.delivered = 0;
    return value(this.owner);
  }

  private async next(args: Record<string, unknown>): Promise<Answer> {
    const { ownerId, afterSequence } = args;
    if (ownerId !== this.owner) {
      return reject("avatar_frame_stale");
    }
    if (afterSequence !== this.delivered || afterSequence >= 4294967295) {
      return reject("avatar_frame_sequence_invalid");
    }
    const sequence = afterSequence + 1;
    const due = this.openedAt + (sequence * FRAME_US) / 1000;
    const asked = performance.now();
    await new Promise<void>((resolve) => {
      const done = () => {
        clearTimeout(timer);
        this.wake.delete(done);
        resolve();
      };
      const timer = setTimeout(done, Math.max(0, due - asked));
      this.wake.add(done);
    });
    if (ownerId !== this.owner) {
      return reject("avatar_frame_stale");
    }
    this.delivered = sequence;
    let elapsedUs = Math.round(sequence * FRAME_US);
    let answered = sequence;
    if (this.skipSequence) {
      this.skipSequence = false;
      answered += 1;
    }
    if (this.elapsedBackwards && sequence > 1) {
      this.elapsedBackwards = false;
      elapsedUs = 0;
    }
    const waitUs = Math.round((performance.now() - asked) * 1000);
    return value({ ownerId, sequence: answered, elapsedUs, waitUs });
  }

  private close(ownerId: unknown): Answer {
    if (this.owner !== null && ownerId !== this.owner) {
      return reject("avatar_frame_stale");
    }
    this.owner = null;
    [...this.wake].forEach((wake) => wake());
    return value(null);
  }
}
