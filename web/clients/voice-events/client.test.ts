// The voice events client against the double's voice sessions, signed in through the page service
// record: subscriptions and what ends them, the sends with their checks and their wait for
// readiness, and interruptions.
import { describe, expect, it } from "vitest";
import {
  ALICE,
  SignInModel,
  VoiceSessions,
  apiReply,
  apiRequestOf,
  echo,
  inProcessInvoke,
  reject,
  useNativeDouble,
  value,
  type RealtimeSession,
  type VoiceSessionsOptions,
} from "../../test-support/native-double";
import { rejectionMessage } from "../../test-support/rejection";
import { createPageServices } from "../page-services";
import { VoiceEventsError } from "./codes";
import { VoiceEventsPageClient, type MicrophoneSource, type VoiceEvent } from "./client";
import type { AudioTiming } from "./records";
import { PATIENTLY } from "../../test-support/patience";

const AGENT = "agent_0123456789abcdef0123456789abcdef";
const SESSION = "5f0c9a2e-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
const MEETING = "123456789012";
const FRAME = "A".repeat(6400);
const TURN = "0f8fad5b-d9cb-469f-a165-70867728950e";

async function signedIn(options: VoiceSessionsOptions = {}, source?: MicrophoneSource) {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  const voice = new VoiceSessions(double, model, { pollMs: 25, ...options });
  double.on("api_request", apiReply(null));
  const services = createPageServices(inProcessInvoke(double));
  await services.provider.signIn({ username: ALICE.username, password: ALICE.password });
  const client = services.voiceEventsForDirect(AGENT, "doubao-realtime", source);
  return { double, model, voice, services, client };
}

type Delivered = readonly [VoiceEvent, AudioTiming | undefined];

/** Follows `key` on `client`: the events delivered, the ready callbacks, and the code it ends
 *  with. */
function follow(
  client: VoiceEventsPageClient,
  key = SESSION,
  onEvent: (event: VoiceEvent) => unknown = () => undefined,
) {
  const controller = new AbortController();
  const events: Delivered[] = [];
  let readies = 0;
  const ended = rejectionMessage(
    client.subscribe(
      key,
      (event, timing) => {
        events.push([event, timing]);
        return onEvent(event);
      },
      controller.signal,
      () => {
        readies += 1;
      },
    ),
    VoiceEventsError,
  );
  return { controller, events, ended, readies: () => readies };
}

/** Follows the session (the `index`-th the double sees) and waits until its first pull (or its
 *  ready) waits on the double. */
async function following(voice: VoiceSessions, client: VoiceEventsPageClient, index = 0) {
  const run = follow(client);
  const session = await voice.session(index);
  await session.untilWaiting();
  return { ...run, session };
}

const audio = (index: number) => ({ type: "vq.direct.audio", chunk_index: index, pcm16_base64: "AAAA" });

describe("a subscription", () => {
  it("opens the session with exactly its record, and refuses a second one for a live key without sending", async () => {
    const { double, voice, client, services } = await signedIn();
    const { session, readies, controller, ended } = await following(voice, client);
    expect(readies()).toBe(1);
    expect(voice.requests("voice_events_open")).toEqual([
      {
        schemaVersion: 1,
        requestId: session.key.requestId,
        authEpoch: services.authEpoch(),
        sessionId: SESSION,
        modelId: "doubao-realtime",
        microphoneSource: "host",
        agentUserId: AGENT,
      },
    ]);
    expect(voice.requests("voice_events_ready")).toEqual([session.key]);

    expect(await follow(client).ended).toBe("voice_events_rejected");
    expect(double.callsOf("voice_events_open")).toHaveLength(1);
    controller.abort();
    expect(await ended).toBe("voice_events_cancelled");
  });

  it("refuses keys and arguments outside the rules before anything is sent", async () => {
    const { double, client } = await signedIn();
    const signal = new AbortController().signal;
    const refused = [
      client.subscribe("5F0C9A2E-1B3D-4E5F-8A6B-7C8D9E0F1A2B", () => undefined, signal),
      client.subscribe(SESSION, "callback" as never, signal),
      client.subscribe(SESSION, () => undefined, {} as AbortSignal),
      client.subscribe(SESSION, () => undefined, signal, 3 as never),
    ];
    for (const subscription of refused) {
      expect(await rejectionMessage(subscription, VoiceEventsError)).toBe("voice_events_rejected");
    }
    expect(double.callsOf("voice_events_open")).toHaveLength(0);
  });

  it("delivers three audio chunks with their timing, in order, and pulls again only after the callback", async () => {
    const { double, voice, client } = await signedIn();
    const gate: Array<() => void> = [];
    const run = follow(client, SESSION, () => new Promise<void>((resolve) => gate.push(resolve)));
    const session = await voice.session();
    const timings = [
      { arrivalGapMs: null, queueMs: 4 },
      { arrivalGapMs: 40, queueMs: 0 },
      { arrivalGapMs: 1_000_000, queueMs: 1_000_000 },
    ];
    session.push({ frame: { type: "response.created", response_id: "r1" } });
    timings.forEach((timing, index) => session.push({ frame: audio(index), timing }));

    for (let delivered = 1; delivered <= 4; delivered += 1) {
      await expect.poll(() => run.events.length, PATIENTLY).toBe(delivered);
      const pulls = double.callsOf("voice_events_next").length;
      // Nothing more is pulled while the callback has not resolved.
      await new Promise((resolve) => setTimeout(resolve, 40));
      expect(double.callsOf("voice_events_next")).toHaveLength(pulls);
      gate.shift()!();
    }
    expect(run.events).toEqual([
      [{ type: "response.created", response_id: "r1" }, undefined],
      ...timings.map((timing, index) => [audio(index), timing]),
    ]);
    run.controller.abort();
    expect(await run.ended).toBe("voice_events_cancelled");
  });

  // Each row: a next reply of the session (made from its key), which ends it as invalid.
  const malformed: ReadonlyArray<readonly [string, (s: RealtimeSession) => unknown]> = [
    ["timing beside a null frame", (s) => next(s, { frame: null, timing: { arrivalGapMs: null, queueMs: 1 } })],
    ["timing beside another type", (s) => next(s, { frame: { type: "response.created" }, timing: { arrivalGapMs: 1, queueMs: 1 } })],
    ["queueMs 1000001", (s) => next(s, { frame: audio(0), timing: { arrivalGapMs: null, queueMs: 1_000_001 } })],
    ["a timing with an extra key", (s) => next(s, { frame: audio(0), timing: { arrivalGapMs: null, queueMs: 1, late: 0 } })],
    ["a frame that is an array", (s) => next(s, { frame: [audio(0)] })],
    ["a frame that is text", (s) => next(s, { frame: "vq.direct.audio" })],
    ["an extra key", (s) => next(s, { frame: null, extra: 1 })],
    ["no frame key", (s) => next(s, {})],
    ["another requestId", (s) => ({ ...next(s, { frame: null }), requestId: TURN })],
    ["another epoch", (s) => ({ ...next(s, { frame: null }), authEpoch: s.key.authEpoch + 1 })],
    ["schemaVersion 2", (s) => ({ ...next(s, { frame: null }), schemaVersion: 2 })],
  ];

  it.each(malformed)("ends with voice_events_invalid_frame on a next reply with %s", async (_name, reply) => {
    const { voice, client } = await signedIn();
    const run = follow(client);
    const session = await voice.session();
    session.pushRaw(reply(session));
    expect(await run.ended).toBe("voice_events_invalid_frame");
    expect(voice.requests("voice_events_close")).toContainEqual(session.key);
  });

  it("ends with voice_events_invalid_frame on an open or ready reply that is not the echo", async () => {
    for (const command of ["voice_events_open", "voice_events_ready"]) {
      const { double, client } = await signedIn();
      double.on(command, (call) => value({ ...(call.args as { request: object }).request, extra: 1 }));
      expect(await follow(client).ended, command).toBe("voice_events_invalid_frame");
    }
  });

  it("passes the session's code on, and any other failure as voice_events_ipc_unavailable", async () => {
    const { double, voice, client } = await signedIn();
    const first = follow(client);
    (await voice.session()).end("voice_events_tls_failed");
    expect(await first.ended).toBe("voice_events_tls_failed");

    double.on("voice_events_ready", reject("something_else"));
    expect(await follow(client).ended).toBe("voice_events_ipc_unavailable");
  });

  it("ends with voice_events_cancelled on an abort, sending the close at once", async () => {
    const { voice, client } = await signedIn({ pollMs: 20_000 });
    const { session, controller, ended } = await following(voice, client);
    controller.abort();
    expect(voice.requests("voice_events_close")).toEqual([session.key]);
    expect(await ended).toBe("voice_events_cancelled");
    // Once more at the end; the native side answers null for a key it no longer holds.
    expect(voice.requests("voice_events_close")).toEqual([session.key, session.key]);
    expect(voice.registered).toBe(0);
  });

  it("ends with voice_events_stale when the sign-in changes while a pull waits", async () => {
    const { voice, client, services } = await signedIn({ pollMs: 20_000 });
    const { ended } = await following(voice, client);
    await services.provider.signOut();
    expect(await ended).toBe("voice_events_stale");
  });

  it("reports a failed close while signed in as unconfirmed, and keeps the code after a sign-out", async () => {
    const { voice, client, services } = await signedIn();
    voice.closeFailure = reject("voice_events_unavailable");
    const first = follow(client);
    (await voice.session()).end("voice_events_socket_failed");
    expect(await first.ended).toBe("voice_events_cleanup_unconfirmed");

    const second = await following(voice, client, 1);
    await services.provider.signOut();
    expect(await second.ended).toBe("voice_events_stale");
  });
});

describe("sending", () => {
  it("sends frames, turns and the end of a turn with the session's stream key", async () => {
    const { voice, client } = await signedIn();
    const { session, controller, ended } = await following(voice, client);
    await client.sendMic(SESSION, 0, FRAME);
    await client.sendMic(SESSION, 38_999, FRAME);
    await client.sendText(SESSION, " 你好 ", TURN);
    await client.endMic(SESSION, 39_000);
    const { requestId, authEpoch } = session.key;
    expect(voice.requests("voice_events_mic")).toEqual([
      { schemaVersion: 1, requestId, authEpoch, sequence: 0, sampleOffset: 0, pcm16Base64: FRAME },
      { schemaVersion: 1, requestId, authEpoch, sequence: 38_999, sampleOffset: 93_597_600, pcm16Base64: FRAME },
    ]);
    expect(voice.requests("voice_events_text")).toEqual([
      { schemaVersion: 1, requestId, authEpoch, turnId: TURN, text: " 你好 " },
    ]);
    expect(voice.requests("voice_events_mic_end")).toEqual([
      { schemaVersion: 1, requestId, authEpoch, sequence: 39_000 },
    ]);
    controller.abort();
    await ended;
  });

  // Each row: a send outside the rules, refused before anything is sent.
  const refusedSends: ReadonlyArray<readonly [string, (c: VoiceEventsPageClient) => Promise<void>]> = [
    ["a frame of sequence 39000", (c) => c.sendMic(SESSION, 39_000, FRAME)],
    ["a frame of sequence -1", (c) => c.sendMic(SESSION, -1, FRAME)],
    ["a frame of 6399 characters", (c) => c.sendMic(SESSION, 0, FRAME.slice(1))],
    ["a frame of 6401 characters", (c) => c.sendMic(SESSION, 0, FRAME + "A")],
    ["a frame ending in =", (c) => c.sendMic(SESSION, 0, FRAME.slice(1) + "=")],
    ["a frame with a -", (c) => c.sendMic(SESSION, 0, "-" + FRAME.slice(1))],
    ["a text of 1025 units", (c) => c.sendText(SESSION, "a".repeat(1025), TURN)],
    ["a text of three spaces", (c) => c.sendText(SESSION, "   ", TURN)],
    ["an empty text", (c) => c.sendText(SESSION, "", TURN)],
    ["a text with a NUL", (c) => c.sendText(SESSION, "a\u0000b", TURN)],
    ["an upper-case turn id", (c) => c.sendText(SESSION, "hi", TURN.toUpperCase())],
    ["an end after 0 frames", (c) => c.endMic(SESSION, 0)],
    ["an end after 39001 frames", (c) => c.endMic(SESSION, 39_001)],
    ["a frame on a key that is no session id", (c) => c.sendMic("not-a-session", 0, FRAME)],
  ];

  it.each(refusedSends)("refuses %s with voice_events_rejected", async (_name, send) => {
    const { voice, client, double } = await signedIn();
    const { controller, ended } = await following(voice, client);
    expect(await rejectionMessage(send(client), VoiceEventsError)).toBe("voice_events_rejected");
    for (const command of ["voice_events_mic", "voice_events_text", "voice_events_mic_end"]) {
      expect(double.callsOf(command)).toHaveLength(0);
    }
    controller.abort();
    await ended;
  });

  it("refuses an end on a device microphone client, and any send on a key without a live session", async () => {
    const device = await signedIn({}, "tessary");
    const run = await following(device.voice, device.client);
    expect(await rejectionMessage(device.client.endMic(SESSION, 3), VoiceEventsError)).toBe("voice_events_rejected");
    run.controller.abort();
    await run.ended;

    const { client, double } = await signedIn();
    const other = "6f0c9a2e-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
    expect(await rejectionMessage(client.endMic(other, 3), VoiceEventsError)).toBe("voice_events_closed");
    expect(await rejectionMessage(client.sendMic(other, 0, FRAME), VoiceEventsError)).toBe("voice_events_rejected");
    expect(await rejectionMessage(client.sendText(other, "hi", TURN), VoiceEventsError)).toBe("voice_events_rejected");
    expect(double.callsOf("voice_events_mic_end")).toHaveLength(0);
  });

  it("waits for readiness: a send before ready goes out after it, and gets voice_events_closed when the session fails first", async () => {
    const { voice, client } = await signedIn({ readyAtOnce: false });
    const run = follow(client);
    const session = await voice.session();
    await session.untilWaiting();
    const sent = client.sendMic(SESSION, 2, FRAME);
    const ended = client.endMic(SESSION, 3);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(voice.requests("voice_events_mic")).toHaveLength(0);
    session.markReady();
    await sent;
    await ended;
    expect(voice.requests("voice_events_mic")).toMatchObject([{ ...session.key, sampleOffset: 4800 }]);
    run.controller.abort();
    await run.ended;

    const failing = follow(client);
    const second = await voice.session(1);
    await second.untilWaiting();
    const waiting = client.sendText(SESSION, "hi", TURN);
    second.end("voice_events_dns_failed");
    expect(await rejectionMessage(waiting, VoiceEventsError)).toBe("voice_events_closed");
    expect(await failing.ended).toBe("voice_events_dns_failed");
    expect(voice.requests("voice_events_text")).toHaveLength(0);
  });

  it("passes the native code of a send on, and refuses sends once signed out", async () => {
    const { voice, client, services } = await signedIn();
    voice.script("voice_events_mic", reject("voice_events_backpressure"));
    const { ended } = await following(voice, client);
    expect(await rejectionMessage(client.sendMic(SESSION, 1, FRAME), VoiceEventsError)).toBe("voice_events_backpressure");

    const held = voice.hold("voice_events_text");
    const text = client.sendText(SESSION, "hi", TURN);
    await held.until(1);
    await services.provider.signOut();
    held.release(value(null));
    expect(await rejectionMessage(text, VoiceEventsError)).toBe("voice_events_stale");
    expect(await ended).toBe("voice_events_stale");
    expect(await rejectionMessage(client.sendMic(SESSION, 1, FRAME), VoiceEventsError)).toBe("voice_events_rejected");
  });
});

describe("interrupting", () => {
  it("answers false before ready and for a session of an older sign-in, without sending, and true after ready", async () => {
    const { voice, double, services } = await signedIn({ readyAtOnce: false, pollMs: 20_000 });
    let epochShift = 0;
    const client = new VoiceEventsPageClient({
      invoke: inProcessInvoke(double),
      getEpoch: () => services.authEpoch() + epochShift,
      authenticated: () => services.provider.getState().state === "authenticated",
      request: services.transport.request,
      resolve: (sessionId) => ({ sessionId, agentUserId: AGENT, modelId: "gpt-realtime-2.1" }),
    });
    const { controller, ended } = follow(client);
    const session = await voice.session();
    await session.untilWaiting();
    expect(await client.interrupt(SESSION)).toBe(false);
    session.markReady();
    await session.untilWaiting();
    expect(await client.interrupt(SESSION)).toBe(true);
    expect(voice.requests("voice_events_interrupt")).toEqual([session.key]);

    epochShift = 1;
    expect(await client.interrupt(SESSION)).toBe(false);
    expect(double.callsOf("voice_events_interrupt")).toHaveLength(1);
    epochShift = 0;
    voice.script("voice_events_interrupt", reject("voice_events_closed"));
    expect(await client.interrupt(SESSION)).toBe(false);
    expect(await client.interrupt("nope")).toBe(false);
    controller.abort();
    await ended;
  });

  it("interrupts a meeting session through the service request, and answers false when it fails", async () => {
    const { double, services } = await signedIn();
    const client = services.voiceEventsForMeeting(MEETING);
    expect(await client.interrupt(AGENT)).toBe(true);
    const [call] = double.callsOf("api_request");
    expect(apiRequestOf(call!)).toMatchObject({
      path: `/api/meetings/${MEETING}/agents/${AGENT}/session-interrupt`,
      method: "POST",
      bodyJson: null,
    });
    double.on("api_request", reject("api_request_rejected"));
    expect(await client.interrupt(AGENT)).toBe(false);
    await services.provider.signOut();
    expect(await client.interrupt(AGENT)).toBe(false);
    expect(double.callsOf("api_request")).toHaveLength(2);
  });
});

const next = (session: RealtimeSession, members: Record<string, unknown>) => ({ ...echo(session.key), ...members });
