// A spoken conversation in Chromium: the real controller in audio mode with the real direct
// session connection, voice events client, answer playback and microphone capture (Chromium's
// fake microphone), a recording stage, against the double's service, voice sessions and animation
// port. Two spoken turns are answered; a third interrupts the second answer as it plays, and its
// frames go on numbering from where the earlier turns stopped.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { audioFrame, toneChunk } from "../test-support/answer-frames";
import { useChromium } from "../test-support/browser";
import {
  disposeConversation,
  openConversation,
  outcome,
  snapshot,
  start,
  type Operation,
} from "../test-support/conversation-page";
import { fakeMicrophoneFlags } from "../test-support/fake-microphone";
import type { RealtimeSession } from "../test-support/native-double";
import { PATIENTLY } from "../test-support/patience";

const chromium = useChromium(fakeMicrophoneFlags());

const CHUNK_SAMPLES = 6000;
const SILENCE_FRAMES = 8;
/** The frames of the tone the first turn records before it is stopped (a second of it). */
const FIRST_TURN_FRAMES = 10;

/** Runs `operation` in the page and answers what it resolved with. */
async function operate(page: Page, operation: Operation): Promise<boolean | null> {
  await start(page, operation);
  return outcome(page);
}

const stageRecord = (page: Page) => page.evaluate(() => window.conversationRun!.record);

/** Pushes `chunks` chunks of a spoken answer's tone, from chunk `first`, each with its transcript;
 *  the answer is created with its first chunk. */
function pushAnswer(events: RealtimeSession, sessionId: string, response: string, chunks: number, first = 0): void {
  if (first === 0) {
    events.push({ frame: { type: "response.created", response: { id: response, status: "in_progress" } } });
  }
  for (let k = first; k < first + chunks; k += 1) {
    const frame = audioFrame({
      session_id: sessionId,
      response_id: response,
      sample_offset: k * CHUNK_SAMPLES,
      pcm16_base64: toneChunk(k, CHUNK_SAMPLES),
    });
    events.push({ frame, timing: { arrivalGapMs: null, queueMs: 1 } });
    events.push({
      frame: { type: "response.output_audio_transcript.delta", response_id: response, item_id: "item_a", delta: `第${k}句。` },
    });
  }
}

/** Pushes the ends of an answer's audio and of the answer. */
function pushAnswerEnd(events: RealtimeSession, response: string, status = "completed"): void {
  events.push({ frame: { type: "response.output_audio.done", response_id: response, item_id: "item_a" } });
  events.push({ frame: { type: "response.done", response: { id: response, status } } });
}

describe("a spoken conversation in the page", () => {
  it("streams two spoken turns, plays their answers, and interrupts the second by speaking", async () => {
    const conversation = await openConversation(chromium, "audio");
    const { page, voice, direct } = conversation;

    // The first turn: prepared in four steps, about a second of the tone, then its end.
    expect(await operate(page, "beginVoice")).toBe(true);
    const begun = await page.evaluate(() => {
      const { states } = window.conversationRun!;
      const preparations = states
        .map((state) => state.microphonePreparation)
        .filter((value, i, all) => value !== null && value !== all[i - 1]);
      return { preparations, state: window.conversationRun!.controller.snapshot() };
    });
    expect(begun.preparations).toEqual(["unlocking", "connecting", "avatar", "microphone"]);
    expect(begun.state).toMatchObject({ phase: "waiting", microphoneActive: true, microphonePreparation: null, error: null });
    const frames = () => voice.requests("voice_events_mic") as Array<Record<string, unknown>>;
    const ends = () => (voice.requests("voice_events_mic_end") as Array<Record<string, unknown>>).map((end) => end.sequence);
    // The turn is stopped once its frames have reached the service, not after a time that a loaded
    // machine may spend before the capture's first frame.
    await expect.poll(() => frames().length, PATIENTLY).toBeGreaterThanOrEqual(FIRST_TURN_FRAMES);
    expect(await operate(page, "stopVoice")).toBe(true);
    expect(await snapshot(page)).toMatchObject({ phase: "ready", microphoneActive: false, microphoneStopping: false });

    const events = await voice.session();
    const silence = await page.evaluate(() => window.harness.mic.silence);
    const first = frames();
    expect(first.length).toBeGreaterThan(SILENCE_FRAMES + 5);
    first.forEach((frame, k) => {
      expect(frame).toEqual({
        schemaVersion: 1,
        requestId: events.key.requestId,
        authEpoch: events.key.authEpoch,
        sequence: k,
        sampleOffset: k * 2400,
        pcm16Base64: expect.stringMatching(/^[A-Za-z0-9+/]{6400}$/),
      });
    });
    expect(first.slice(-SILENCE_FRAMES).every((frame) => frame.pcm16Base64 === silence)).toBe(true);
    expect(first.slice(0, -SILENCE_FRAMES).some((frame) => frame.pcm16Base64 !== silence)).toBe(true);
    expect(ends()).toEqual([first.length]);

    // Its answer: the transcript of the question, then a spoken reply played out.
    const { sessionId } = direct.session();
    events.push({
      frame: {
        type: "conversation.item.input_audio_transcription.completed",
        item_id: "item_u1",
        content_index: 0,
        transcript: " 你好 ",
      },
    });
    pushAnswer(events, sessionId, "resp_1", 2);
    pushAnswerEnd(events, "resp_1");
    await expect.poll(() => snapshot(page), { timeout: 20_000 }).toMatchObject({
      phase: "ready",
      question: "你好",
      reply: "第0句。第1句。",
      error: null,
    });

    // The second turn goes on numbering from the first; its answer is interrupted as it plays.
    expect(await operate(page, "beginVoice")).toBe(true);
    await expect.poll(() => frames().length, PATIENTLY).toBeGreaterThan(first.length);
    expect(await operate(page, "stopVoice")).toBe(true);
    const second = frames().length;
    expect(ends()).toEqual([first.length, second]);
    pushAnswer(events, sessionId, "resp_2", 4);
    await expect.poll(async () => (await stageRecord(page)).positions.length, { timeout: 20_000 }).toBeGreaterThan(0);
    const before = await stageRecord(page);
    expect(await operate(page, "interruptAndBeginVoice")).toBe(true);
    expect(voice.requests("voice_events_interrupt")).toHaveLength(1);
    expect(await snapshot(page)).toMatchObject({ phase: "waiting", microphoneActive: true, reply: "", error: null });
    await expect.poll(async () => (await stageRecord(page)).commits.length, PATIENTLY).toBe(before.commits.length + 1);
    const cut = await stageRecord(page);

    // The double goes on with the interrupted answer; none of it reaches the stage, and its end
    // is taken without a failure.
    pushAnswer(events, sessionId, "resp_2", 4, 4);
    pushAnswerEnd(events, "resp_2", "cancelled");
    // The page pulls its events one at a time, each once the last was handled: a pull that waits
    // on the session's empty queue comes after every frame pushed was taken in.
    await events.untilWaiting();
    await expect.poll(() => frames().length, PATIENTLY).toBeGreaterThan(second);
    expect(await operate(page, "stopVoice")).toBe(true);
    const after = await stageRecord(page);
    expect(after.windows).toHaveLength(cut.windows.length);
    expect(after.commits).toHaveLength(cut.commits.length);
    expect(await snapshot(page)).toMatchObject({ phase: "ready", error: null, reply: "" });
    const all = frames();
    expect(all.map((frame) => frame.sequence)).toEqual(all.map((_, k) => k));
    expect(all.length).toBeGreaterThan(second + SILENCE_FRAMES);
    expect(ends()).toEqual([first.length, second, all.length]);

    await disposeConversation(conversation);
  });
});
