// A typed question answered as a service answers it: 6 s of audio in 100 ms chunks, each with its
// transcript delta, sent in real time, through the double's voice session, whose delivery queue
// holds what the native side holds (32 records) and ends the session when the page stops pulling.
// The real controller, playback and pose feed run against the double's animation port, once with
// a worker whose start takes 5 s and once with the worker already warm.
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import {
  disposeConversation,
  openConversation,
  outcome,
  paceAnswer,
  pacedDelta,
  snapshot,
  start,
  type ConversationPage,
} from "../test-support/conversation-page";
import { VOICE_DELIVERY_BOUND } from "../test-support/native-double/voice-sessions";

const chromium = useChromium();

const ANSWER = { response: "resp_paced", seconds: 6, chunkMs: 100 } as const;
const CHUNKS = 60;
const CHUNK_SAMPLES = 2400;
const START_MS = 5000;
/** The playback starts the first chunk this far ahead of its arrival. */
const LEAD_MS = 500;

const run = (conversation: ConversationPage) => conversation.page.evaluate(() => window.conversationRun!);

/** Asks, waits for the question to reach the service, paces the answer and waits for its end. */
async function askAndAnswer(conversation: ConversationPage): Promise<void> {
  const { page, voice, direct } = conversation;
  await start(page, { ask: "请讲一个长一点的故事。" });
  await expect.poll(() => voice.requests("voice_events_text").length, { timeout: 20_000 }).toBe(1);
  expect(await outcome(page)).toBe(true);
  const events = await voice.session();
  await paceAnswer(events, direct.session().sessionId, ANSWER);
  await expect
    .poll(async () => (await snapshot(page)).phase, { timeout: 30_000 })
    .toMatch(/^(ready|failed)$/);
  // A failed answer says why before anything else is compared.
  expect((await snapshot(page)).error).toBeNull();
  expect(events.overflowed).toBe(false);
}

/** What the page took of the answer: every chunk accepted in order, the reply whole, no failure. */
async function expectWholeAnswer(conversation: ConversationPage): Promise<void> {
  const taken = await run(conversation);
  expect(taken.accepted.map((chunk) => [chunk.responseId, chunk.sampleOffset, chunk.samples])).toEqual(
    Array.from({ length: CHUNKS }, (_, k) => [ANSWER.response, k * CHUNK_SAMPLES, CHUNK_SAMPLES]),
  );
  expect(await snapshot(conversation.page)).toMatchObject({
    phase: "ready",
    error: null,
    reply: Array.from({ length: CHUNKS }, (_, k) => pacedDelta(k)).join(""),
  });
}

describe("a spoken answer paced as a service sends it", () => {
  it("is taken whole while the worker takes 5 s to start, and its motion joins once it has", async () => {
    const conversation = await openConversation(chromium, "text");
    const { port, voice } = conversation;
    port.startDelayMs = START_MS;

    await askAndAnswer(conversation);
    await expectWholeAnswer(conversation);
    // The page kept pulling while the worker started: a page that waited for it would have let
    // the 5 s start's 100 records fill the queue. A loaded machine that holds up the page's pulls
    // for a second and a half (30 records) still leaves room.
    expect((await voice.session()).mostQueued).toBeLessThan(VOICE_DELIVERY_BOUND.records);

    // Accepted as they came: the last chunk within a second of the first's arrival plus 5.9 s.
    const taken = await run(conversation);
    const first = taken.accepted[0]!.at;
    expect(taken.accepted.at(-1)!.at - first).toBeLessThan(5900 + 1000);
    // Not in a burst once the worker was ready: the 31st chunk, sent 3 s after the first, was
    // taken well after it (a page that held the answer for the worker takes both at once; one
    // that a loaded machine held up at the answer's start takes the first up to 2 s late).
    expect(taken.accepted[30]!.at - first).toBeGreaterThan(1000);

    // The motion began after the worker's start answered: no audio reached the port before,
    // and the stage was given no play position before the first pose push.
    const [started] = port.startsAnswered;
    expect(started).toBeDefined();
    const pushes = conversation.double.callsOf("animation_pcm_push_pose");
    expect(pushes.length).toBeGreaterThan(0);
    expect(pushes.every((call) => call.order > started!)).toBe(true);
    expect(taken.record.poseTimes.length).toBeGreaterThan(0);
    expect(taken.record.positions[0]).toBe(0);
    // It joined at the play position of that moment: the audio already played was not fed.
    const fed = pushes.reduce((sum, call) => sum + call.bytes!.length / 4, 0);
    expect(fed).toBeLessThan(CHUNKS * CHUNK_SAMPLES - 24_000);
    expect(fed).toBeGreaterThan(0);
    expect(taken.record.commits).toHaveLength(1);

    await disposeConversation(conversation);
  });

  it("starts its motion with its first audio when the worker is warm", async () => {
    const conversation = await openConversation(chromium, "text");
    const { page, port } = conversation;
    // The conversation warms the worker as soon as it is ready.
    expect(await page.evaluate(() => window.conversationRun!.controller.connect())).toBe(true);
    await expect.poll(() => port.stream !== undefined, { timeout: 20_000 }).toBe(true);

    await askAndAnswer(conversation);
    await expectWholeAnswer(conversation);
    const taken = await run(conversation);
    // The first pose batch reached the stage before the first chunk's start had passed by 200 ms.
    const scheduledStart = taken.accepted[0]!.at + LEAD_MS;
    expect(taken.record.poseTimes[0]!).toBeLessThan(scheduledStart + 200);
    const { turn } = (await snapshot(page)).timing;
    expect(turn.pose).toBeLessThan(turn.scheduled! + LEAD_MS + 200);
    // The whole answer was fed, from its first sample.
    const fed = conversation.double.callsOf("animation_pcm_push_pose").reduce((sum, call) => sum + call.bytes!.length / 4, 0);
    expect(fed).toBe(CHUNKS * CHUNK_SAMPLES);
    // Warm again for the next question.
    await expect.poll(() => port.startsAnswered.length, { timeout: 20_000 }).toBe(2);

    await disposeConversation(conversation);
    // Released with the conversation.
    await expect.poll(() => port.stream, { timeout: 20_000 }).toBeUndefined();
  });
});
