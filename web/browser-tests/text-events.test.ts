// The text events client in Chromium under the release policy: the page service record's client
// follows a full turn through the real bridge against the double's text streams.
import { describe, expect, it } from "vitest";
import type { KnownBinding } from "../clients/text-events/records";
import { useChromium } from "../test-support/browser";
import { ALICE, SignInModel, TextStreams, useNativeDouble } from "../test-support/native-double";
import { STREAM_ID, binding, deltaFrame, endedFrame, gapFrame, readyFrame } from "../test-support/text-frames";

const chromium = useChromium();

describe("a text stream in the page", () => {
  it("follows a full turn, acknowledging both deltas, and closes the stream", async () => {
    const double = useNativeDouble();
    const model = new SignInModel(double);
    const text = new TextStreams(double, model, { pollMs: 250 });
    const { page, violations } = await chromium.open({ double });

    const followed = page.evaluate(
      async ({ credentials, turn }) => {
        const services = window.harness.pageServices();
        await services.provider.signIn(credentials);
        const seen: string[] = [];
        await services.textEvents.subscribe(
          turn,
          turn.speakerJoinedAt + 1000,
          { streamId: null, afterSequence: 0 },
          (frame) => {
            seen.push(frame.type);
            return frame.type === "meeting_text_stream_delta" ? { streamId: frame.streamId, sequence: frame.sequence } : null;
          },
          new AbortController().signal,
        );
        return seen;
      },
      { credentials: { username: ALICE.username, password: ALICE.password }, turn: binding() as unknown as KnownBinding },
    );

    const session = await text.session();
    // The page checks a ready frame's expiry against its own clock.
    for (const frame of [readyFrame({ expiresAt: Date.now() + 30_000 }), deltaFrame(1, "你"), deltaFrame(2, "好"), gapFrame(), endedFrame()]) {
      await session.untilWaiting();
      session.push({ frame });
    }
    expect(await followed).toEqual([
      "meeting_text_stream_ready",
      "meeting_text_stream_delta",
      "meeting_text_stream_delta",
      "meeting_text_stream_gap",
      "meeting_text_stream_ended",
    ]);
    const { requestId, authEpoch } = session.key;
    expect(text.requests("text_events_ack")).toEqual([
      { requestId, authEpoch, streamId: STREAM_ID, sequence: 1 },
      { requestId, authEpoch, streamId: STREAM_ID, sequence: 2 },
    ]);
    expect(text.requests("text_events_close")).toEqual([{ requestId, authEpoch }]);
    expect(violations).toEqual([]);
  });
});
