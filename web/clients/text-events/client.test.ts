// The text events client against the double's text streams at a fixed time: the checks before
// anything is sent, a full turn with its acknowledgements, the caller's answers, and what ends a
// subscription, with the stream closed every time.
import { describe, expect, it } from "vitest";
import {
  ALICE,
  SignInModel,
  TextStreams,
  echo,
  inProcessInvoke,
  refuse,
  reject,
  useNativeDouble,
  value,
} from "../../test-support/native-double";
import { rejectionMessage } from "../../test-support/rejection";
import {
  NOW,
  RESPONSE_ID,
  STREAM_ID,
  binding,
  deltaFrame,
  endedFrame,
  gapFrame,
  readyFrame,
  status,
} from "../../test-support/text-frames";
import { createPageServices } from "../page-services";
import { TextEventsPageClient, type FrameAnswer, type FrameHandler } from "./client";
import { TextEventsError } from "./codes";
import type { KnownBinding, StreamCursor, TextStreamFrame } from "./records";

const JOINED_AT = NOW - 30_000;
const FRESH: StreamCursor = { streamId: null, afterSequence: 0 };
const TURN = binding() as unknown as KnownBinding;

async function signedIn() {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  const text = new TextStreams(double, model, { pollMs: 25 });
  const services = createPageServices(inProcessInvoke(double));
  await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
  const client = new TextEventsPageClient({
    invoke: inProcessInvoke(double),
    getEpoch: services.authEpoch,
    authenticated: () => services.provider.getState().state === "authenticated",
    now: () => NOW,
  });
  return { double, text, services, client };
}

/** Takes every delta and nothing else, as a caller should. */
const takeDeltas: FrameHandler = (frame) =>
  frame.type === "meeting_text_stream_delta" ? { streamId: frame.streamId, sequence: frame.sequence } : null;

/** Follows a fresh stream of the turn: the frames the caller saw, and how the subscription ended
 *  ("resolved" or its code). */
function follow(
  client: TextEventsPageClient,
  onFrame: FrameHandler = takeDeltas,
  options: { binding?: KnownBinding; cursor?: StreamCursor } = {},
) {
  const controller = new AbortController();
  const frames: TextStreamFrame[] = [];
  const ended = client
    .subscribe(
      options.binding ?? TURN,
      JOINED_AT,
      options.cursor ?? FRESH,
      (frame) => {
        frames.push(frame);
        return onFrame(frame);
      },
      controller.signal,
    )
    .then(
      () => "resolved",
      (failure: unknown) => {
        expect(failure).toBeInstanceOf(TextEventsError);
        return (failure as Error).message;
      },
    );
  return { controller, frames, ended };
}

const push = (session: { push(members: Record<string, unknown>): unknown }, ...frames: unknown[]) => {
  for (const frame of frames) {
    session.push({ frame });
  }
};

describe("a text subscription", () => {
  it("follows a full turn, acknowledging each delta, resolves at the end and closes the stream once", async () => {
    const { text, client, services } = await signedIn();
    const run = follow(client, takeDeltas, { binding: binding({ responseId: null }) as unknown as KnownBinding });
    const session = await text.session();
    push(session, readyFrame(), deltaFrame(1, "你"), deltaFrame(2, "好"), gapFrame(), endedFrame());
    expect(await run.ended).toBe("resolved");
    expect(run.frames.map((frame) => frame.type)).toEqual([
      "meeting_text_stream_ready",
      "meeting_text_stream_delta",
      "meeting_text_stream_delta",
      "meeting_text_stream_gap",
      "meeting_text_stream_ended",
    ]);
    expect(run.frames[1]).toEqual(deltaFrame(1, "你"));
    const { requestId, authEpoch } = session.key;
    expect(authEpoch).toBe(services.authEpoch());
    expect(text.requests("text_events_open")).toEqual([
      { schemaVersion: 1, requestId, authEpoch, joinedAt: JOINED_AT, binding: binding(), streamId: null, afterSequence: 0 },
    ]);
    expect(text.requests("text_events_ack")).toEqual([
      { requestId, authEpoch, streamId: STREAM_ID, sequence: 1 },
      { requestId, authEpoch, streamId: STREAM_ID, sequence: 2 },
    ]);
    expect(text.requests("text_events_close")).toEqual([{ requestId, authEpoch }]);
  });

  it("resumes from a cursor, and refuses arguments outside the rules before anything is sent", async () => {
    const { double, text, client } = await signedIn();
    const resumed = follow(client, takeDeltas, { cursor: { streamId: STREAM_ID, afterSequence: 4 } });
    push(await text.session(), endedFrame({ lastSequence: 4 }));
    expect(await resumed.ended).toBe("resolved");
    expect(text.requests("text_events_open")).toMatchObject([{ streamId: STREAM_ID, afterSequence: 4 }]);

    const signal = new AbortController().signal;
    const refused = [
      client.subscribe(TURN, JOINED_AT, { streamId: null, afterSequence: 3 }, takeDeltas, signal),
      client.subscribe(binding({ extra: 1 }) as unknown as KnownBinding, JOINED_AT, FRESH, takeDeltas, signal),
      client.subscribe(TURN, 0, FRESH, takeDeltas, signal),
      client.subscribe(TURN, JOINED_AT, FRESH, "callback" as never, signal),
      client.subscribe(TURN, JOINED_AT, FRESH, takeDeltas, {} as AbortSignal),
    ];
    for (const subscription of refused) {
      expect(await rejectionMessage(subscription, TextEventsError)).toBe("text_events_rejected");
    }
    expect(double.callsOf("text_events_open")).toHaveLength(1);
  });

  it("refuses a signed-out caller before it looks at the arguments", async () => {
    const { double, client, services } = await signedIn();
    await services.provider.signOut();
    const subscription = client.subscribe(
      TURN,
      JOINED_AT,
      { streamId: null, afterSequence: 3 },
      takeDeltas,
      new AbortController().signal,
    );
    expect(await rejectionMessage(subscription, TextEventsError)).toBe("text_events_not_authenticated");
    expect(double.callsOf("text_events_open")).toHaveLength(0);
  });

  // Each row: how the caller answers the first delta (the ready frame gets null).
  const answers: ReadonlyArray<readonly [string, (frame: TextStreamFrame) => unknown]> = [
    ["null", () => null],
    ["another sequence", () => ({ streamId: STREAM_ID, sequence: 2 })],
    ["another stream", () => ({ streamId: RESPONSE_ID, sequence: 1 })],
    ["an extra key", () => ({ streamId: STREAM_ID, sequence: 1, extra: true })],
    ["nothing", () => undefined],
  ];

  it.each(answers)("ends with text_events_invalid_frame when a delta is answered with %s, and closes", async (_name, answer) => {
    const { text, client } = await signedIn();
    const run = follow(client, (frame) => (frame.type === "meeting_text_stream_ready" ? null : (answer(frame) as FrameAnswer)));
    const session = await text.session();
    push(session, readyFrame(), deltaFrame(1));
    expect(await run.ended).toBe("text_events_invalid_frame");
    expect(text.requests("text_events_ack")).toHaveLength(0);
    expect(text.requests("text_events_close")).toEqual([session.key]);
  });

  // Each row: how the caller answers, what the pulls answer, which ends the subscription as invalid.
  const invalid: ReadonlyArray<readonly [string, FrameHandler, readonly unknown[]]> = [
    ["a ready frame answered with an acknowledgement", (frame) => ({ streamId: frame.streamId, sequence: 0 }), [readyFrame()]],
    ["a status moving from generating back to accepted", takeDeltas, [readyFrame(), readyFrame({ status: status("accepted", { revision: 3 }) })]],
    ["a delta of another response than the status names", takeDeltas, [readyFrame(), deltaFrame(1, "a", { responseId: "8f9a0b1c-2d3e-4f4a-ab5c-6d7e8f9a0b1c" })]],
    ["an ended frame of a turn still generating", takeDeltas, [endedFrame({ status: status("generating") })]],
  ];

  it.each(invalid)("ends with text_events_invalid_frame on %s, and closes", async (_name, onFrame, frames) => {
    const { text, client } = await signedIn();
    const run = follow(client, onFrame);
    const session = await text.session();
    push(session, ...frames);
    expect(await run.ended).toBe("text_events_invalid_frame");
    expect(text.requests("text_events_close")).toEqual([session.key]);
  });

  it("ends with text_events_invalid_frame on an open or next reply that is not the echo", async () => {
    const { double, text, client } = await signedIn();
    const run = follow(client);
    const session = await text.session();
    session.pushRaw({ ...echo(session.key), frame: null, timing: null });
    expect(await run.ended).toBe("text_events_invalid_frame");

    double.on("text_events_open", (call) => value({ ...(call.args as { request: object }).request }));
    expect(await follow(client).ended).toBe("text_events_invalid_frame");
  });

  it("ends with text_events_cancelled on an abort while a pull waits, sending the close at once", async () => {
    const { text, client } = await signedIn();
    const run = follow(client);
    const session = await text.session();
    await session.untilWaiting();
    run.controller.abort();
    expect(text.requests("text_events_close")).toEqual([session.key]);
    expect(await run.ended).toBe("text_events_cancelled");
  });

  it("ends with text_events_stale when the sign-in changes while a pull waits, keeping it when the close then fails", async () => {
    const { text, client, services } = await signedIn();
    text.closeFailure = reject("text_events_permission_denied");
    const run = follow(client);
    await (await text.session()).untilWaiting();
    await services.provider.signOut();
    expect(await run.ended).toBe("text_events_stale");
  });

  it("rejects with the close's code when the close of an ended stream fails", async () => {
    const { text, client } = await signedIn();
    text.closeFailure = reject("text_events_permission_denied");
    const run = follow(client);
    push(await text.session(), endedFrame());
    expect(await run.ended).toBe("text_events_permission_denied");
  });

  it("passes native codes on, and makes any other failure text_events_unavailable", async () => {
    const { double, text, client } = await signedIn();
    const first = follow(client);
    (await text.session()).end("text_events_backpressure");
    expect(await first.ended).toBe("text_events_backpressure");

    text.script("text_events_ack", reject("text_events_timeout"));
    const second = follow(client);
    push(await text.session(1), deltaFrame(1));
    expect(await second.ended).toBe("text_events_timeout");

    double.on("text_events_next", refuse("invalid args `request` for command `text_events_next`: missing field `requestId`"));
    expect(await follow(client).ended).toBe("text_events_unavailable");
  });
});

describe("the page service record's text client", () => {
  it("refuses a signed-out page", async () => {
    const double = useNativeDouble();
    new SignInModel(double);
    const services = createPageServices(inProcessInvoke(double));
    const subscription = services.textEvents.subscribe(
      TURN,
      JOINED_AT,
      FRESH,
      takeDeltas,
      new AbortController().signal,
    );
    expect(await rejectionMessage(subscription, TextEventsError)).toBe("text_events_not_authenticated");
  });
});
