// The text events page client: follows the streamed text of one meeting agent's turn. It opens the
// stream for a turn binding and a cursor, pulls its frames one long-poll at a time, checks each
// against the binding, the last known response and the previous turn status, hands it to the
// caller and acknowledges every delta the caller takes. The stream is always closed.
import type { Invoke } from "../bridge";
import { RealtimeStream, type StreamFamily } from "../realtime-stream";
import { hasExactKeys, isPositiveCount } from "../validate";
import { TextEventsError, toTextEventsError, type TextEventsCode } from "./codes";
import {
  DELTA_FRAME,
  ENDED_FRAME,
  bindingFields,
  checkFrame,
  validateBinding,
  validateCursor,
  type KnownBinding,
  type StreamCursor,
  type TextStreamFrame,
  type TurnStatus,
} from "./records";

/** The caller's answer to a frame: a delta's own `streamId` and `sequence` (it took the delta),
 *  and null for every other frame. */
export type FrameAnswer = { readonly streamId: string; readonly sequence: number } | null;

export type FrameHandler = (frame: TextStreamFrame) => FrameAnswer;

export interface TextEventsClientOptions {
  readonly invoke: Invoke;
  /** The page's current auth epoch. */
  readonly getEpoch: () => number;
  /** Whether the user is signed in now. */
  readonly authenticated: () => boolean;
  /** The time in milliseconds that frames are checked at; `Date.now` unless a test says. */
  readonly now?: () => number;
}

const textError = (code: TextEventsCode) => new TextEventsError(code);

const TEXT_STREAM: StreamFamily = {
  closeCommand: "text_events_close",
  cancelled: () => textError("text_events_cancelled"),
  stale: () => textError("text_events_stale"),
};

export class TextEventsPageClient {
  private readonly now: () => number;

  constructor(private readonly options: TextEventsClientOptions) {
    this.now = options.now ?? Date.now;
  }

  /** Follows the stream of `binding`'s turn from `cursor` until it ends (the promise resolves) or
   *  fails with a TextEventsError. `onFrame` gets each checked frame. */
  async subscribe(
    binding: KnownBinding,
    joinedAt: number,
    cursor: StreamCursor,
    onFrame: FrameHandler,
    signal: AbortSignal,
  ): Promise<void> {
    if (!this.options.authenticated()) {
      throw textError("text_events_not_authenticated");
    }
    const known = validateBinding(binding);
    const from = validateCursor(cursor);
    if (
      known === undefined ||
      from === undefined ||
      !isPositiveCount(joinedAt) ||
      typeof onFrame !== "function" ||
      !(signal instanceof AbortSignal)
    ) {
      throw textError("text_events_rejected");
    }
    const stream = new RealtimeStream(this.options, TEXT_STREAM, signal);
    let failure: { readonly cause: unknown } | undefined;
    try {
      await this.follow(stream, known, joinedAt, from, onFrame);
    } catch (cause) {
      failure = { cause };
    }
    const unclosed = await stream.end();
    if (unclosed !== undefined) {
      throw toTextEventsError(unclosed.failure);
    }
    if (failure !== undefined) {
      throw toTextEventsError(failure.cause);
    }
  }

  private async follow(
    stream: RealtimeStream,
    binding: KnownBinding,
    joinedAt: number,
    cursor: StreamCursor,
    onFrame: FrameHandler,
  ): Promise<void> {
    const opened = await stream.open("text_events_open", {
      schemaVersion: 1,
      requestId: stream.key.requestId,
      authEpoch: stream.key.authEpoch,
      joinedAt,
      binding: bindingFields(binding),
      streamId: cursor.streamId,
      afterSequence: cursor.afterSequence,
    });
    if (!stream.isEcho(opened)) {
      throw textError("text_events_invalid_frame");
    }
    let responseId = binding.responseId ?? null;
    let status: TurnStatus | undefined;
    for (;;) {
      const reply = await stream.command("text_events_next", stream.key);
      if (!stream.isEcho(reply, ["frame"])) {
        throw textError("text_events_invalid_frame");
      }
      // The native side holds each pull up to a second, so an empty answer is asked again at once.
      if (reply.frame === null) {
        continue;
      }
      let frame: TextStreamFrame;
      try {
        frame = checkFrame(reply.frame, { ...binding, responseId }, this.now(), status);
      } catch {
        throw textError("text_events_invalid_frame");
      }
      if (frame.type === DELTA_FRAME) {
        responseId = frame.delta.responseId;
      } else if ("status" in frame) {
        status = frame.status;
        responseId = frame.status.responseId ?? responseId;
      }

      const answer: unknown = onFrame(frame);
      if (frame.type !== DELTA_FRAME) {
        if (answer !== null) {
          throw textError("text_events_invalid_frame");
        }
      } else if (
        hasExactKeys(answer, ["streamId", "sequence"]) &&
        answer.streamId === frame.streamId &&
        answer.sequence === frame.sequence
      ) {
        await stream.command("text_events_ack", {
          ...stream.key,
          streamId: frame.streamId,
          sequence: frame.sequence,
        });
      } else {
        throw textError("text_events_invalid_frame");
      }
      if (frame.type === ENDED_FRAME) {
        return;
      }
    }
  }
}
