// The direct session connection in Chromium under the release policy: the page's transport and
// voice events client through the real bridge against the double's direct sessions and voice
// sessions, with the page's clock driving the activation polls, the heartbeat and the close polls.
import type { Page } from "playwright-core";
import { describe, expect, it, onTestFinished } from "vitest";
import type { DirectSessionConnection } from "../conversation/direct-session/connection";
import { useChromium } from "../test-support/browser";
import {
  ALICE,
  CONFIRMED_CLOSE,
  DOUBLE_AGENT,
  DirectSessions,
  ServiceApi,
  SignInModel,
  VoiceSessions,
  useNativeDouble,
} from "../test-support/native-double";
import { PATIENTLY } from "../test-support/patience";

const chromium = useChromium();

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** The connection the page runs, kept on the window between evaluations. */
interface DirectRun {
  readonly connection: DirectSessionConnection;
  readonly frames: unknown[];
  readonly measured: string[];
  readonly created: Array<readonly [string, number | null]>;
  readonly failed: string[];
  /** The timed waits the connection took (their milliseconds), each recorded as its timer is set. */
  readonly waits: number[];
  connected: string | null;
  closed: string | null;
}

declare global {
  interface Window {
    directRun?: DirectRun;
  }
}

const waitsTaken = (page: Page) => page.evaluate(() => window.directRun!.waits);

/** Waits until the connection has set the timer of its `count`-th timed wait on the page's
 *  clock, which only then may be moved on to it. */
const untilWaits = (page: Page, count: number) =>
  expect.poll(async () => (await waitsTaken(page)).length, PATIENTLY).toBe(count);

describe("a direct session in the page", () => {
  it("connects through two polls, beats once, and closes with a confirmed close", async () => {
    const double = useNativeDouble();
    const model = new SignInModel(double);
    const voice = new VoiceSessions(double, model, { pollMs: 250 });
    const direct = new DirectSessions(new ServiceApi(double, model));
    direct.next({
      states: ["reserved", "connecting", "active"],
      remainingMs: 3_600_000,
      closes: [{ state: "closing", gatewaySessionClosed: true, gatewayQuotaReleased: false }, CONFIRMED_CLOSE],
    });
    const { page, violations } = await chromium.open({ double });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    // The shell's end-of-test look at the page waits on a page timer.
    onTestFinished(() => page.clock.resume());

    await page.evaluate(async (credentials) => {
      const services = window.harness.pageServices();
      await services.provider.signIn(credentials);
      const owner = new AbortController();
      const run: Omit<DirectRun, "connection"> = { frames: [], measured: [], created: [], failed: [], waits: [], connected: null, closed: null };
      const { DirectSessionConnection, abortableWait } = window.harness.conversation;
      const connection = new DirectSessionConnection(
        {
          transport: services.transport,
          voiceEventsForDirect: services.voiceEventsForDirect,
          configurationRevision: 0,
          // The connection's own wait, watched: the test moves the page's clock on to a poll only
          // once its timer is set, however long the answer before it took to come back.
          wait: (ms, signal) => {
            run.waits.push(ms);
            return abortableWait(ms, signal);
          },
        },
        {
          signal: owner.signal,
          guard: () => undefined,
          timing: {
            measure: (name, step) => {
              run.measured.push(name);
              return step();
            },
          },
          created: (sessionId, revision) => run.created.push([sessionId, revision ?? null]),
          failed: (error) => run.failed.push(error.message),
        },
      );
      window.directRun = { ...run, connection };
      connection.connect((frame) => void window.directRun!.frames.push(frame)).then(
        () => (window.directRun!.connected = "ok"),
        (error: Error) => (window.directRun!.connected = error.message),
      );
    }, { username: ALICE.username, password: ALICE.password });

    const sessionPolls = () => direct.requests.filter((r) => r.method === "GET" && r.path.includes("/direct-sessions/")).length;
    await expect.poll(() => page.evaluate(() => window.directRun!.created.length), PATIENTLY).toBe(1);
    const session = direct.session();
    const path = `/api/agents/${DOUBLE_AGENT}/direct-sessions/${session.sessionId}`;
    // The session turns active on the second poll, each poll a second after what came before.
    for (const poll of [1, 2]) {
      await untilWaits(page, poll);
      expect(sessionPolls()).toBe(poll - 1);
      await page.clock.runFor(999);
      expect(sessionPolls()).toBe(poll - 1);
      await page.clock.runFor(1);
      await expect.poll(sessionPolls, PATIENTLY).toBe(poll);
    }
    await expect.poll(() => page.evaluate(() => window.directRun!.connected), PATIENTLY).toBe("ok");
    expect(await waitsTaken(page)).toEqual([1000, 1000]);

    const state = await page.evaluate(() => {
      const run = window.directRun!;
      return { measured: run.measured, created: run.created, ready: run.connection.ready, sessionId: run.connection.sessionId, remainingMs: run.connection.remainingMs };
    });
    expect(state).toMatchObject({ measured: ["catalog", "profile", "gateway", "socket"], created: [[session.sessionId, 0]], ready: true, sessionId: session.sessionId });
    expect(state.remainingMs).toBeGreaterThan(3_590_000);
    expect(state.remainingMs).toBeLessThanOrEqual(3_600_000);

    const events = await voice.session();
    expect(events.request).toEqual({
      schemaVersion: 1,
      requestId: events.key.requestId,
      authEpoch: events.key.authEpoch,
      sessionId: session.sessionId,
      modelId: "doubao-realtime",
      microphoneSource: "host",
      agentUserId: DOUBLE_AGENT,
    });
    await events.untilWaiting();
    events.push({ frame: { type: "session.updated" } });
    await expect.poll(() => page.evaluate(() => window.directRun!.frames), PATIENTLY).toEqual([{ type: "session.updated" }]);

    // The heartbeat's 30 s run from the moment the connection became ready, and the clock has not
    // moved since.
    await page.clock.runFor(29_999);
    expect(session.heartbeats).toBe(0);
    await page.clock.runFor(1);
    await expect.poll(() => session.heartbeats, PATIENTLY).toBe(1);

    // The close is answered as closing; its poll half a second later confirms it.
    await page.evaluate(() => {
      const run = window.directRun!;
      run.connection.close().then(
        () => (run.closed = "ok"),
        (error: Error) => (run.closed = error.message),
      );
    });
    await untilWaits(page, 3);
    expect(await waitsTaken(page)).toEqual([1000, 1000, 500]);
    await page.clock.runFor(500);
    await expect.poll(() => page.evaluate(() => window.directRun!.closed), PATIENTLY).not.toBeNull();
    expect(await page.evaluate(() => window.directRun!.closed)).toBe("ok");
    expect(await page.evaluate(() => window.directRun!.failed)).toEqual([]);
    expect(voice.requests("voice_events_close").length).toBeGreaterThan(0);

    const bodies = direct.requests.map((r) => (r.body as { requestId?: string } | null)?.requestId);
    const [profileRequestId, createRequestId] = bodies.filter((id) => id !== undefined);
    expect([profileRequestId, createRequestId]).toEqual([expect.stringMatching(UUID_V4), expect.stringMatching(UUID_V4)]);
    expect(direct.requests.map((r) => [r.method, r.path, r.bodyJson])).toEqual([
      ["GET", "/api/models", null],
      ["GET", "/api/agent-profiles", null],
      ["POST", "/api/agent-profiles", JSON.stringify({ requestId: profileRequestId, characterId: "ivra" })],
      [
        "POST",
        `/api/agents/${DOUBLE_AGENT}/direct-sessions`,
        JSON.stringify({ schemaVersion: 1, requestId: createRequestId, modelId: "doubao-realtime", inputMode: "text", outputMode: "voice", configurationRevision: 0 }),
      ],
      ["GET", path, null],
      ["GET", path, null],
      ["POST", `${path}/heartbeat`, null],
      ["POST", `${path}/close`, null],
      ["GET", path, null],
    ]);
    expect(violations).toEqual([]);
  });
});
