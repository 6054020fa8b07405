// The double's avatar backend: the ten backend commands with the native side's record and rule
// checks and, past them, the answers of a backend that exists (which the client of this build
// never opens: it refuses every valid request). Tests set the phases and the preview it answers,
// and read what it was asked.
import type { CallRecord, NativeDouble } from "./double";
import { isAnswer, readRequestRecord, type RecordFields } from "./request-record";
import { bytes, reject, value, type Answer } from "./wire";

/** The native rule for request and backend ids: canonical lower-case text of version 4 (the
 *  variant is not examined). */
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/;

const KEY: RecordFields = [
  ["requestId", "text"],
  ["authEpoch", "u32"],
];
const OPEN: RecordFields = [["schemaVersion", "u8"], ...KEY];
const REFERENCE: RecordFields = [...OPEN, ["backendId", "text"]];

type Phase = "preparing" | "ready" | "failed" | "closed";

/** A status snapshot of `phase`, consistent in itself, with `members` in place of its own. */
export function statusSnapshot(
  phase: Phase = "ready",
  members: Readonly<Record<string, unknown>> = {},
): Record<string, unknown> {
  return {
    ready: phase === "ready",
    phase,
    error: null,
    responseGeneration: 0,
    receivedSamples: 0,
    playedSamples: 0,
    onnxWindows: 0,
    responseDone: false,
    dialogue: { state: "idle", question: "", reply: "" },
    microphone: "idle",
    microphoneError: null,
    ...members,
  };
}

export interface OpenedBackend {
  readonly reference: Readonly<Record<string, unknown>>;
  closed: boolean;
  /** The connection attached, or null. */
  connectionId: string | null;
  /** The microphone states asked for, in order. */
  readonly microphone: boolean[];
  /** The request ids of the voice sessions attached now. */
  readonly voices: Set<string>;
}

export class AvatarBackendModel {
  /** Every backend opened, in order. */
  readonly opened: OpenedBackend[] = [];
  /** What `avatar_backend_status` answers as the snapshot. */
  snapshot: Record<string, unknown> = statusSnapshot();
  /** What `avatar_backend_voice_status` answers as the status. */
  voiceStatus: Record<string, unknown> = { ready: true, phase: "ready", error: null };
  /** What `avatar_backend_jpeg` answers. */
  jpeg: Uint8Array = new Uint8Array(0);

  constructor(
    double: NativeDouble,
    /** Whether `epoch` is the native sign-in's current epoch. */
    private readonly isCurrent: (epoch: number) => boolean,
  ) {
    double.on("avatar_backend_open", (call) => {
      const record = readRequestRecord(call, OPEN);
      if (isAnswer(record)) {
        return record;
      }
      const refusal = this.refusal(validOpen(record), record.authEpoch);
      if (refusal !== undefined) {
        return refusal;
      }
      const reference = { ...record, backendId: crypto.randomUUID() };
      this.opened.push({
        reference,
        closed: false,
        connectionId: null,
        microphone: [],
        voices: new Set(),
      });
      return value(reference);
    });
    double.on("avatar_backend_status", (call) =>
      this.onReference(call, true, (backend) =>
        value({ ...backend.reference, snapshot: this.snapshot }),
      ),
    );
    double.on("avatar_backend_jpeg", (call) =>
      this.onReference(call, true, () => bytes(this.jpeg)),
    );
    double.on("avatar_backend_close", (call) =>
      this.onReference(call, false, (backend) => {
        backend.closed = true;
        return value(null);
      }),
    );
    double.on("avatar_backend_usb_detach", (call) =>
      this.onReference(call, false, (backend) => {
        backend.connectionId = null;
        return value(null);
      }),
    );
    double.on("avatar_backend_usb_attach", (call) =>
      this.onMember(call, "connectionId", "text", (backend, connectionId) => {
        backend.connectionId = connectionId as string;
        return value(null);
      }),
    );
    double.on("avatar_backend_microphone", (call) =>
      this.onMember(call, "active", "boolean", (backend, active) => {
        backend.microphone.push(active as boolean);
        return value(null);
      }),
    );
    double.on("avatar_backend_voice_attach", (call) =>
      this.onVoice(call, true, (backend, key) => {
        backend.voices.add(key.requestId as string);
        return value(null);
      }),
    );
    double.on("avatar_backend_voice_status", (call) =>
      this.onVoice(call, true, (backend, key) =>
        value({ reference: backend.reference, key, status: this.voiceStatus }),
      ),
    );
    double.on("avatar_backend_voice_detach", (call) =>
      this.onVoice(call, false, (backend, key) => {
        backend.voices.delete(key.requestId as string);
        return value(null);
      }),
    );
  }

  // The native order: the rule ("rejected"), then, for the commands that look at the sign-in,
  // the epoch ("permission_denied").
  private refusal(valid: boolean, epoch: unknown, checksEpoch = true): Answer | undefined {
    if (!valid) {
      return reject("avatar_backend_rejected");
    }
    return checksEpoch && !this.isCurrent(epoch as number)
      ? reject("avatar_backend_permission_denied")
      : undefined;
  }

  // The open backend a valid reference names, or the answer for one that names none.
  private backendOf(reference: Readonly<Record<string, unknown>>): OpenedBackend | Answer {
    const backend = this.opened.find(
      (b) => b.reference.backendId === reference.backendId && !b.closed,
    );
    return backend ?? reject("avatar_backend_unavailable");
  }

  private onReference(
    call: CallRecord,
    checksEpoch: boolean,
    answer: (backend: OpenedBackend) => Answer,
  ): Answer {
    const reference = readRequestRecord(call, REFERENCE);
    if (isAnswer(reference)) {
      return reference;
    }
    const refused = this.refusal(validReference(reference), reference.authEpoch, checksEpoch);
    if (refused !== undefined) {
      return refused;
    }
    const backend = this.backendOf(reference);
    return isAnswer(backend) ? backend : answer(backend);
  }

  // A command whose record is {reference, <name>}.
  private onMember(
    call: CallRecord,
    name: string,
    type: "text" | "boolean",
    answer: (backend: OpenedBackend, member: unknown) => Answer,
  ): Answer {
    const record = readRequestRecord(call, [
      ["reference", "any"],
      [name, type],
    ]);
    if (isAnswer(record)) {
      return record;
    }
    const reference = readRequestRecord(call, REFERENCE, record.reference);
    if (isAnswer(reference)) {
      return reference;
    }
    const refused = this.refusal(validReference(reference), reference.authEpoch);
    if (refused !== undefined) {
      return refused;
    }
    const backend = this.backendOf(reference);
    return isAnswer(backend) ? backend : answer(backend, record[name]);
  }

  // A command whose record is {reference, key}.
  private onVoice(
    call: CallRecord,
    checksEpoch: boolean,
    answer: (backend: OpenedBackend, key: Readonly<Record<string, unknown>>) => Answer,
  ): Answer {
    const record = readRequestRecord(call, [
      ["reference", "any"],
      ["key", "any"],
    ]);
    if (isAnswer(record)) {
      return record;
    }
    const reference = readRequestRecord(call, REFERENCE, record.reference);
    if (isAnswer(reference)) {
      return reference;
    }
    const key = readRequestRecord(call, KEY, record.key);
    if (isAnswer(key)) {
      return key;
    }
    const valid =
      validReference(reference) &&
      key.authEpoch !== 0 &&
      UUID_V4.test(key.requestId as string) &&
      key.authEpoch === reference.authEpoch;
    const refused = this.refusal(valid, reference.authEpoch, checksEpoch);
    if (refused !== undefined) {
      return refused;
    }
    const backend = this.backendOf(reference);
    return isAnswer(backend) ? backend : answer(backend, key);
  }
}

function validOpen(r: Readonly<Record<string, unknown>>): boolean {
  return r.schemaVersion === 1 && r.authEpoch !== 0 && UUID_V4.test(r.requestId as string);
}

function validReference(r: Readonly<Record<string, unknown>>): boolean {
  return validOpen(r) && UUID_V4.test(r.backendId as string);
}
