// The double's voice sessions: the eight voice commands on the realtime session model, with the
// native side's record checks and answers as far as the page can see them. Tests push the events
// a session's pulls answer, hold its readiness or its sends, and end it.
import type { CallRecord, NativeDouble } from "./double";
import { isAnswer, readRequestRecord, type RecordFields } from "./request-record";
import {
  CANONICAL_UUID,
  RealtimeRegistry,
  echo,
  type DeliveryBound,
  type RealtimeOptions,
} from "./realtime";
import type { SignInModel } from "./sign-in";
import { reject, value, type Answer } from "./wire";

export interface VoiceSessionsOptions extends RealtimeOptions {
  /** Whether a session is ready as soon as it is opened (true); else the test marks it. */
  readonly readyAtOnce?: boolean;
}

const REALTIME_MODELS = ["gpt-realtime-2.1-mini", "gpt-realtime-2.1", "doubao-realtime"];
const MEETING_NUMBER = /^[0-9]{12}$/;
const AGENT_USER_ID = /^agent_[a-f0-9]{32}$/;
const MIC_FRAME_BASE64 = /^[A-Za-z0-9+/]{6400}$/;
const MAX_MIC_FRAMES = 39_000;

/** The native voice session's event queue: 32 records or 262144 bytes of frame text; a frame past
 *  either waits in the connection, and a page that pulls nothing for 20 s meanwhile ends the
 *  session. */
export const VOICE_DELIVERY_BOUND: DeliveryBound = {
  records: 32,
  bytes: 262_144,
  stallMs: 20_000,
  code: "voice_events_backpressure",
};

const isUuid = (v: unknown) => typeof v === "string" && CANONICAL_UUID.test(v);

const ENVELOPE: RecordFields = [
  ["schemaVersion", "u8"],
  ["requestId", "text"],
  ["authEpoch", "u32"],
];
const MEETING_OPEN: RecordFields = [...ENVELOPE, ["meetingNumber", "text"], ["agentUserId", "text"]];
const DIRECT_OPEN: RecordFields = [
  ...ENVELOPE,
  ["sessionId", "text"],
  ["modelId", "text"],
  ["microphoneSource", "text"],
  ["agentUserId", "text"],
];

function validOpen(r: Readonly<Record<string, unknown>>): boolean {
  const session =
    "meetingNumber" in r
      ? MEETING_NUMBER.test(r.meetingNumber as string)
      : isUuid(r.sessionId) &&
        REALTIME_MODELS.includes(r.modelId as string) &&
        (r.microphoneSource === "host" || r.microphoneSource === "tessary");
  return (
    r.schemaVersion === 1 &&
    r.authEpoch !== 0 &&
    isUuid(r.requestId) &&
    session &&
    AGENT_USER_ID.test(r.agentUserId as string)
  );
}

// A typed turn: 1 to 4096 UTF-8 bytes, at most 1024 characters, no NUL, not only blanks.
function validTurn(r: Readonly<Record<string, unknown>>): boolean {
  const text = r.text as string;
  return (
    r.schemaVersion === 1 &&
    isUuid(r.turnId) &&
    Buffer.byteLength(text) >= 1 &&
    Buffer.byteLength(text) <= 4096 &&
    [...text].length <= 1024 &&
    !text.includes("\u0000") &&
    !/^\p{White_Space}*$/u.test(text)
  );
}

function validMic(r: Readonly<Record<string, unknown>>): boolean {
  const sequence = r.sequence as number;
  return (
    r.schemaVersion === 1 &&
    sequence < MAX_MIC_FRAMES &&
    r.sampleOffset === sequence * 2400 &&
    MIC_FRAME_BASE64.test(r.pcm16Base64 as string)
  );
}

const validMicEnd = (r: Readonly<Record<string, unknown>>) =>
  r.schemaVersion === 1 && (r.sequence as number) <= MAX_MIC_FRAMES;

/** The sends and what their records hold after the key. */
const SENDS: ReadonlyArray<
  readonly [string, RecordFields, (r: Readonly<Record<string, unknown>>) => boolean]
> = [
  ["voice_events_text", [["schemaVersion", "u8"], ["turnId", "text"], ["text", "text"]], validTurn],
  [
    "voice_events_mic",
    [
      ["schemaVersion", "u8"],
      ["sequence", "u64"],
      ["sampleOffset", "u64"],
      ["pcm16Base64", "text"],
    ],
    validMic,
  ],
  ["voice_events_mic_end", [["schemaVersion", "u8"], ["sequence", "u64"]], validMicEnd],
];

export class VoiceSessions extends RealtimeRegistry {
  private readonly readyAtOnce: boolean;

  constructor(double: NativeDouble, signIn: SignInModel, options: VoiceSessionsOptions = {}) {
    super(double, signIn, "voice_events", options);
    this.readyAtOnce = options.readyAtOnce ?? true;
    double.on("voice_events_open", (call) => {
      const request = (call.args as { request?: unknown } | undefined)?.request;
      const meeting =
        typeof request === "object" && request !== null && Object.hasOwn(request, "meetingNumber");
      const record = readRequestRecord(call, meeting ? MEETING_OPEN : DIRECT_OPEN);
      if (isAnswer(record)) {
        return record;
      }
      return validOpen(record)
        ? this.register(record, false, this.readyAtOnce, VOICE_DELIVERY_BOUND)
        : reject("voice_events_rejected");
    });
    double.on("voice_events_ready", (call) => this.ready(call));
    double.on("voice_events_next", (call) => this.pull(call));
    for (const [command, fields, valid] of SENDS) {
      double.on(command, (call) => {
        const found = this.sessionOf(call, fields, valid);
        if (isAnswer(found)) {
          return found;
        }
        // Typed turns and the microphone belong to direct sessions.
        return "sessionId" in found.session.request
          ? this.recorded(command, call)
          : reject("voice_events_rejected");
      });
    }
    double.on("voice_events_interrupt", (call) => {
      const found = this.sessionOf(call);
      return isAnswer(found) ? found : this.recorded("voice_events_interrupt", call);
    });
  }

  // Answers once the session is ready, or with its ending or closing code.
  private ready(call: CallRecord): Answer | Promise<Answer> {
    const found = this.sessionOf(call);
    if (isAnswer(found)) {
      return found;
    }
    const { session } = found;
    return session.waitFor(() => {
      const code = session.closingCode() ?? session.ending;
      if (code !== undefined) {
        return reject(code);
      }
      return session.ready ? value(echo(session.key)) : undefined;
    });
  }
}
