// The double's text streams: the four text commands on the realtime session model, with the native
// side's record checks and answers as far as the page can see them. Tests push the frames a
// stream's pulls answer, script or hold its acknowledgements, and end it.
import type { NativeDouble } from "./double";
import { isAnswer, readRequestRecord, type RecordFields } from "./request-record";
import { CANONICAL_UUID, RealtimeRegistry, type RealtimeOptions } from "./realtime";
import type { SignInModel } from "./sign-in";
import { reject } from "./wire";

const OPEN_FIELDS: RecordFields = [
  ["schemaVersion", "u8"],
  ["requestId", "text"],
  ["authEpoch", "u32"],
  ["joinedAt", "u64"],
  ["binding", "any"],
  ["streamId", "text-or-null"],
  ["afterSequence", "u64"],
];

// The binding's fields, each with the native rule it must pass.
const BINDING: ReadonlyArray<readonly [string, "text" | "u64", (v: unknown) => boolean]> = [
  ["meetingId", "text", (v) => isUuid(v)],
  ["meetingNumber", "text", (v) => /^[0-9]{12}$/.test(v as string)],
  ["agentUserId", "text", (v) => /^agent_[a-f0-9]{32}$/.test(v as string)],
  ["agentRuntimeId", "text", (v) => isUuid(v)],
  ["turnId", "text", (v) => isUuid(v)],
  ["speakerUserId", "text", (v) => /^usr_[a-f0-9]{40}$/.test(v as string)],
  ["speakerJoinedAt", "u64", (v) => isPageCount(v, 1)],
  ["floorRevision", "u64", (v) => isPageCount(v, 1)],
];

const isUuid = (v: unknown) => typeof v === "string" && CANONICAL_UUID.test(v);
const isPageCount = (v: unknown, min: number) =>
  typeof v === "number" && v >= min && v <= Number.MAX_SAFE_INTEGER;

function validOpen(r: Readonly<Record<string, unknown>>, b: Readonly<Record<string, unknown>>): boolean {
  return (
    r.authEpoch !== 0 &&
    isUuid(r.requestId) &&
    BINDING.every(([key, , valid]) => valid(b[key])) &&
    r.schemaVersion === 1 &&
    isPageCount(r.joinedAt, 1) &&
    isPageCount(r.afterSequence, 0) &&
    (r.streamId === null ? r.afterSequence === 0 : isUuid(r.streamId))
  );
}

const validAck = (r: Readonly<Record<string, unknown>>) =>
  isUuid(r.streamId) && isPageCount(r.sequence, 0);

export class TextStreams extends RealtimeRegistry {
  constructor(double: NativeDouble, signIn: SignInModel, options: RealtimeOptions = {}) {
    super(double, signIn, "text_events", options);
    double.on("text_events_open", (call) => {
      const record = readRequestRecord(call, OPEN_FIELDS);
      if (isAnswer(record)) {
        return record;
      }
      const fields = BINDING.map(([key, type]) => [key, type] as const);
      const binding = readRequestRecord(call, fields, record.binding);
      if (isAnswer(binding)) {
        return binding;
      }
      // A text stream asks for the sign-in before its epoch.
      return validOpen(record, binding)
        ? this.register(record, true, true)
        : reject("text_events_rejected");
    });
    double.on("text_events_next", (call) => this.pull(call));
    double.on("text_events_ack", (call) => {
      const found = this.sessionOf(
        call,
        [
          ["streamId", "text"],
          ["sequence", "u64"],
        ],
        validAck,
      );
      return isAnswer(found) ? found : this.recorded("text_events_ack", call);
    });
  }
}
