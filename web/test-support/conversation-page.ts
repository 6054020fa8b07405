// A conversation on the harness page for the browser tests: the double's service, voice sessions
// and animation port, a signed-in page running the real controller over the page service record
// with a recording stage, an operation run and awaited from the test, and the confirmed dispose.
import type { Page } from "playwright-core";
import { expect } from "vitest";
import type {
  ConversationState,
  DirectSessionController,
} from "../conversation/controller/controller";
import type { InputMode } from "../conversation/direct-session/records";
import { audioFrame, toneChunk } from "./answer-frames";
import type { ChromiumSuite, Violation } from "./browser";
import type { StageRecord } from "./harness/recording-stage";
import {
  ALICE,
  AnimationPort,
  DirectSessions,
  ServiceApi,
  SignInModel,
  VoiceSessions,
  useNativeDouble,
  type DoubleOptions,
  type NativeDouble,
  type RealtimeSession,
} from "./native-double";

/** One chunk the answer playback accepted: where it starts in its answer, its length, and when
 *  (the page's clock, in milliseconds). */
export interface AcceptedChunk {
  readonly responseId: string;
  readonly sampleOffset: number;
  readonly samples: number;
  readonly at: number;
}

/** The conversation the page runs, kept on the window between evaluations. */
export interface ConversationRun {
  readonly controller: DirectSessionController;
  readonly states: ConversationState[];
  readonly record: StageRecord;
  /** Every chunk the playback accepted, in order. */
  readonly accepted: AcceptedChunk[];
  /** What the last operation answered; null while it runs. */
  outcome: boolean | null;
  disposed: string | null;
}

declare global {
  interface Window {
    conversationRun?: ConversationRun;
  }
}

export interface ConversationPage {
  readonly page: Page;
  readonly voice: VoiceSessions;
  readonly direct: DirectSessions;
  readonly port: AnimationPort;
  readonly double: NativeDouble;
  readonly violations: Violation[];
}

/** A new double with what a conversation talks to: the sign-in model, the service's direct
 *  sessions, the voice sessions and the animation port. */
export function conversationDouble(options: DoubleOptions = {}): {
  double: NativeDouble;
  model: SignInModel;
  voice: VoiceSessions;
  direct: DirectSessions;
  port: AnimationPort;
} {
  const double = useNativeDouble(options);
  const model = new SignInModel(double);
  const voice = new VoiceSessions(double, model, { pollMs: 250 });
  const direct = new DirectSessions(new ServiceApi(double, model));
  // Poses of the recorded profile, as the worker's are: the stage's replay driver refuses a body
  // of any other profile and stops the answer once it comes to play one, which on a slow machine
  // it does before the answer's audio has played out.
  const port = new AnimationPort(double, { poses: "scripted" });
  return { double, model, voice, direct, port };
}

/** Opens the harness page against a new double, signs in and creates the controller. */
export async function openConversation(chromium: ChromiumSuite, inputMode: InputMode): Promise<ConversationPage> {
  const { double, voice, direct, port } = conversationDouble();
  const { page, violations } = await chromium.open({ double });
  await page.evaluate(
    async ({ credentials, inputMode }) => {
      const services = window.harness.pageServices();
      await services.provider.signIn(credentials);
      const { stage, record } = window.harness.recordingStage();
      const playback = window.harness.answerPlayback(stage);
      const accepted: AcceptedChunk[] = [];
      const accept = playback.accept.bind(playback);
      playback.accept = async (chunk) => {
        await accept(chunk);
        accepted.push({
          responseId: chunk.responseId,
          sampleOffset: chunk.sampleOffset,
          samples: chunk.samples.length,
          at: performance.now(),
        });
      };
      const controller = new window.harness.conversation.DirectSessionController({
        transport: services.transport,
        voiceEventsForDirect: services.voiceEventsForDirect,
        output: playback,
        getEpoch: () => services.authEpoch(),
        inputMode,
      });
      const run: ConversationRun = { controller, states: [], record, accepted, outcome: null, disposed: null };
      controller.subscribe((state) => run.states.push(state));
      window.conversationRun = run;
    },
    { credentials: { username: ALICE.username, password: ALICE.password }, inputMode },
  );
  return { page, voice, direct, port, double, violations };
}

export type Operation = "beginVoice" | "stopVoice" | "interruptAndBeginVoice";

/** Starts `operation` (or asks `question`) in the page without waiting for it. */
export function start(page: Page, operation: Operation | { readonly ask: string }): Promise<void> {
  return page.evaluate((operation) => {
    const run = window.conversationRun!;
    run.outcome = null;
    const running = typeof operation === "string" ? run.controller[operation]() : run.controller.ask(operation.ask);
    void running.then((outcome) => (run.outcome = outcome));
  }, operation);
}

/** What the operation last started answered, once it has. */
export async function outcome(page: Page): Promise<boolean | null> {
  await expect.poll(() => page.evaluate(() => window.conversationRun!.outcome), { timeout: 20_000 }).not.toBeNull();
  return page.evaluate(() => window.conversationRun!.outcome);
}

export const snapshot = (page: Page) => page.evaluate(() => window.conversationRun!.controller.snapshot());

/** The phases published, each change once. */
export const phases = (page: Page) =>
  page.evaluate(() =>
    window.conversationRun!.states.map((state) => state.phase).filter((phase, i, all) => phase !== all[i - 1]),
  );

/** Disposes the conversation and checks that the page and the service saw it closed. */
export async function disposeConversation({ page, voice, direct, violations }: ConversationPage): Promise<void> {
  await page.evaluate(() => {
    const run = window.conversationRun!;
    run.controller.dispose().then(
      () => (run.disposed = "ok"),
      (error: Error) => (run.disposed = error.message),
    );
  });
  await expect.poll(() => page.evaluate(() => window.conversationRun!.disposed), { timeout: 20_000 }).toBe("ok");
  const session = direct.session();
  expect(session.closing).toBe(true);
  expect(direct.requests.filter((r) => r.path.endsWith(`${session.sessionId}/close`))).toHaveLength(1);
  expect(voice.requests("voice_events_close").length).toBeGreaterThan(0);
  expect(violations).toEqual([]);
}

export interface PacedAnswer {
  readonly response: string;
  /** Seconds of audio. */
  readonly seconds: number;
  /** Milliseconds of audio in each chunk, and between two chunks. */
  readonly chunkMs: number;
}

/** The transcript delta that goes with chunk `k` of a paced answer; joined, they are its reply. */
export const pacedDelta = (k: number) => `第${k}段。`;

/** Sends a spoken answer as the service does: "response.created", then for each chunk of audio
 *  (a tone) its transcript delta, one pair every `chunkMs` on an absolute schedule, each frame
 *  with every field the service's frames carry; then the audio's end and "response.done".
 *  Resolves once the last frame is queued. */
export async function paceAnswer(
  events: RealtimeSession,
  sessionId: string,
  { response, seconds, chunkMs }: PacedAnswer,
): Promise<void> {
  const item = "item_paced";
  const samples = (24_000 * chunkMs) / 1000;
  const chunks = Math.round((seconds * 1000) / chunkMs);
  events.push({ frame: { type: "response.created", response: { id: response, status: "in_progress" } } });
  const began = performance.now();
  for (let k = 0; k < chunks; k += 1) {
    const due = began + k * chunkMs;
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, due - performance.now())));
    events.push({
      frame: audioFrame({
        session_id: sessionId,
        response_id: response,
        item_id: item,
        chunk_index: k % 32,
        chunk_count: Math.min(32, chunks - (k - (k % 32))),
        sample_offset: k * samples,
        pcm16_base64: toneChunk(k, samples),
        delivery_id: `delivery-${crypto.randomUUID()}`,
      }),
      timing: { arrivalGapMs: k === 0 ? null : chunkMs, queueMs: 0 },
    });
    events.push({
      frame: {
        type: "response.output_audio_transcript.delta",
        response_id: response,
        item_id: item,
        output_index: 0,
        content_index: 0,
        delta: pacedDelta(k),
      },
    });
  }
  events.push({
    frame: { type: "response.output_audio.done", response_id: response, item_id: item, output_index: 0, content_index: 0 },
  });
  events.push({ frame: { type: "response.done", response: { id: response, status: "completed" } } });
}

/** Pushes a one-chunk spoken answer with its transcript, and its end. */
export function pushAnswer(events: RealtimeSession, sessionId: string, reply: string): void {
  const response = "resp_1";
  events.push({ frame: { type: "response.created", response: { id: response, status: "in_progress" } } });
  events.push({
    frame: audioFrame({ session_id: sessionId, response_id: response, sample_offset: 0, pcm16_base64: toneChunk(0, 6000) }),
    timing: { arrivalGapMs: null, queueMs: 1 },
  });
  events.push({ frame: { type: "response.output_audio_transcript.delta", response_id: response, item_id: "item_a", delta: reply } });
  events.push({ frame: { type: "response.output_audio.done", response_id: response, item_id: "item_a" } });
  events.push({ frame: { type: "response.done", response: { id: response, status: "completed" } } });
}
