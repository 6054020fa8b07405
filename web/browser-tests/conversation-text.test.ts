// A typed conversation in Chromium: the real controller with the real direct session connection,
// voice events client and answer playback (Web Audio, pose feed) over the page bridge, a recording
// stage, against the double's service, voice sessions and animation port. A question goes out as
// one typed turn, its spoken answer plays out, and a provider error ends the conversation.
import { describe, expect, it } from "vitest";
import { audioFrame, toneChunk } from "../test-support/answer-frames";
import { useChromium } from "../test-support/browser";
import { disposeConversation, openConversation, outcome, phases, snapshot, start } from "../test-support/conversation-page";
import { PATIENTLY } from "../test-support/patience";

const chromium = useChromium();

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const CHUNK_SAMPLES = 6000;
const QUESTION = "你好，今天过得怎么样？";

describe("a typed conversation in the page", () => {
  it("asks, plays the spoken answer back to ready, then fails on a provider's quota and disposes", async () => {
    const conversation = await openConversation(chromium, "text");
    const { page, voice, direct } = conversation;
    await start(page, { ask: QUESTION });

    const events = await voice.session();
    await expect.poll(() => voice.requests("voice_events_text").length, PATIENTLY).toBe(1);
    const [turn] = voice.requests("voice_events_text") as Array<Record<string, unknown>>;
    expect(turn).toEqual({
      schemaVersion: 1,
      requestId: events.key.requestId,
      authEpoch: events.key.authEpoch,
      turnId: expect.stringMatching(UUID_V4),
      text: QUESTION,
    });
    expect(await outcome(page)).toBe(true);

    const { sessionId } = direct.session();
    const response = "resp_1";
    events.push({ frame: { type: "response.created", response: { id: response, status: "in_progress" } } });
    const words = ["今天", "过得", "很好", "。"];
    for (let k = 0; k < 4; k += 1) {
      const frame = audioFrame({
        session_id: sessionId,
        response_id: response,
        sample_offset: k * CHUNK_SAMPLES,
        pcm16_base64: toneChunk(k, CHUNK_SAMPLES),
      });
      events.push({ frame, timing: { arrivalGapMs: k === 0 ? null : 20 + k, queueMs: k } });
      events.push({
        frame: { type: "response.output_audio_transcript.delta", response_id: response, item_id: "item_a", delta: words[k] },
      });
    }
    events.push({ frame: { type: "response.output_audio.done", response_id: response, item_id: "item_a" } });
    events.push({ frame: { type: "response.done", response: { id: response, status: "completed" } } });

    await expect.poll(async () => (await snapshot(page)).phase, { timeout: 20_000 }).toBe("ready");
    const answered = await page.evaluate(() => {
      const run = window.conversationRun!;
      return { state: run.controller.snapshot(), record: run.record };
    });
    expect(await phases(page)).toEqual(["preparing", "waiting", "replying", "ready"]);
    expect(answered.state).toMatchObject({ reply: "今天过得很好。", question: QUESTION, connected: true, error: null });
    expect(Object.keys(answered.state.timing.turn).sort()).toEqual(
      ["connected", "prepared", "sent", "response", "pcm", "scheduled", "playout", "pose"].sort(),
    );
    expect(answered.state.timing.path).toBe("cold");
    expect(answered.state.timing.delivery).toMatchObject({ frames: 4, audioMs: 1000, maxArrivalGapMs: 23, maxNativeQueueMs: 3 });
    expect(Object.keys(answered.state.timing.preparation).sort()).toEqual(["catalog", "gateway", "profile", "socket"]);
    // The answer's motion ended through a tail once it had played out.
    expect(answered.record.calls.at(-1)).toBe("prepareTail");
    expect(answered.record.commits).toHaveLength(1);
    expect(answered.record.positions.at(-1)).toBe(4 * CHUNK_SAMPLES);

    events.push({ frame: { type: "error", error: { code: "gateway_daily_quota", message: "budget" } } });
    await expect
      .poll(() => snapshot(page), PATIENTLY)
      .toMatchObject({ phase: "failed", error: "direct_daily_quota", connected: false });
    await disposeConversation(conversation);
    expect(voice.requests("voice_events_text")).toHaveLength(1);
  });
});
