// The voice events client in Chromium under the release policy: one direct session through the real
// bridge against the double's voice sessions, with answer audio pulled while the double long-polls,
// a microphone turn, a typed turn and an interruption.
import { describe, expect, it } from "vitest";
import type { VoiceEventsPageClient } from "../clients/voice-events/client";
import { useChromium } from "../test-support/browser";
import { ALICE, SignInModel, VoiceSessions, useNativeDouble } from "../test-support/native-double";
import { PATIENTLY } from "../test-support/patience";

const chromium = useChromium();

const AGENT = "agent_0123456789abcdef0123456789abcdef";
const SESSION = "5f0c9a2e-1b3d-4e5f-8a6b-7c8d9e0f1a2b";
const TURN = "0f8fad5b-d9cb-469f-a165-70867728950e";

/** The session the page follows, kept on the window between evaluations. */
interface VoiceRun {
  readonly client: VoiceEventsPageClient;
  readonly controller: AbortController;
  readonly events: Array<{ event: unknown; timing: unknown }>;
  ready: boolean;
  ended: string | null;
}

declare global {
  interface Window {
    voiceRun?: VoiceRun;
  }
}

const keysOf = (records: unknown[]) => records.map((record) => Object.keys(record as object));

describe("a direct voice session in the page", () => {
  it("opens, pulls three audio events, sends a microphone turn, a typed turn and an interrupt, and closes", async () => {
    const double = useNativeDouble();
    const model = new SignInModel(double);
    const voice = new VoiceSessions(double, model, { pollMs: 250 });
    const { page, violations } = await chromium.open({ double });

    await page.evaluate(
      async ({ credentials, agent, session }) => {
        const services = window.harness.pageServices();
        await services.provider.signIn(credentials);
        const run: VoiceRun = {
          client: services.voiceEventsForDirect(agent, "doubao-realtime"),
          controller: new AbortController(),
          events: [],
          ready: false,
          ended: null,
        };
        window.voiceRun = run;
        run.client
          .subscribe(session, (event, timing) => void run.events.push({ event, timing }), run.controller.signal, () => {
            run.ready = true;
          })
          .catch((failure: Error) => {
            run.ended = failure.message;
          });
      },
      { credentials: { username: ALICE.username, password: ALICE.password }, agent: AGENT, session: SESSION },
    );

    const session = await voice.session();
    const timings = [
      { arrivalGapMs: null, queueMs: 2 },
      { arrivalGapMs: 40, queueMs: 1 },
      { arrivalGapMs: 41, queueMs: 0 },
    ];
    for (const [index, timing] of timings.entries()) {
      // Each chunk arrives while the page's pull waits on the double.
      await session.untilWaiting();
      session.push({ frame: { type: "vq.direct.audio", chunk_index: index, pcm16_base64: "AAAA" }, timing });
      await expect.poll(() => page.evaluate(() => window.voiceRun!.events.length), PATIENTLY).toBe(index + 1);
    }
    expect(await page.evaluate(() => window.voiceRun!.events)).toEqual(
      timings.map((timing, index) => ({
        event: { type: "vq.direct.audio", chunk_index: index, pcm16_base64: "AAAA" },
        timing,
      })),
    );

    const interrupted = await page.evaluate(
      async ({ session, turn }) => {
        const { client } = window.voiceRun!;
        const frame = window.harness.mic.silence;
        await Promise.all(Array.from({ length: 30 }, (_, sequence) => client.sendMic(session, sequence, frame)));
        await client.endMic(session, 30);
        await client.sendText(session, "你好", turn);
        return client.interrupt(session);
      },
      { session: SESSION, turn: TURN },
    );
    expect(interrupted).toBe(true);

    await page.evaluate(() => window.voiceRun!.controller.abort());
    await expect.poll(() => page.evaluate(() => window.voiceRun!.ended), PATIENTLY).toBe("voice_events_cancelled");
    expect(await page.evaluate(() => window.voiceRun!.ready)).toBe(true);

    const { requestId, authEpoch } = session.key;
    const mic = voice.requests("voice_events_mic") as Array<Record<string, unknown>>;
    expect(mic.map((record) => record.sampleOffset)).toEqual(Array.from({ length: 30 }, (_, i) => i * 2400));
    expect(mic.every((r) => r.requestId === requestId && r.authEpoch === authEpoch && (r.pcm16Base64 as string).length === 6400)).toBe(true);
    expect(keysOf(mic)).toEqual(Array(30).fill(["schemaVersion", "requestId", "authEpoch", "sequence", "sampleOffset", "pcm16Base64"]));
    expect(voice.requests("voice_events_mic_end")).toEqual([{ schemaVersion: 1, requestId, authEpoch, sequence: 30 }]);
    expect(voice.requests("voice_events_text")).toEqual([{ schemaVersion: 1, requestId, authEpoch, turnId: TURN, text: "你好" }]);
    expect(keysOf(voice.requests("voice_events_open"))).toEqual([
      ["schemaVersion", "requestId", "authEpoch", "sessionId", "modelId", "microphoneSource", "agentUserId"],
    ]);
    for (const command of ["voice_events_ready", "voice_events_next", "voice_events_interrupt", "voice_events_close"]) {
      const records = voice.requests(command);
      expect(records.length, command).toBeGreaterThan(0);
      expect(records.every((record) => JSON.stringify(record) === JSON.stringify({ requestId, authEpoch })), command).toBe(true);
    }
    expect(violations).toEqual([]);
  });
});
