import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { audioFrame, outputItem, rampBase64, SESSION_ID } from "../../test-support/answer-frames";
import { conversationRig, type ConversationRig } from "../../test-support/conversation-fakes";
import { deferred, settle } from "../../test-support/deferred";

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

// ---- the provider's events ----

const created = (id: string) => ({ type: "response.created", response: { id } });
const done = (id: string, status = "completed") => ({ type: "response.done", response: { id, status } });
const audio = (id: string, sampleOffset = 0, samples = 240, item = "item_a") =>
  audioFrame({ response_id: id, item_id: item, sample_offset: sampleOffset, pcm16_base64: rampBase64(samples) });
const audioDone = (id: string, item = "item_a") => ({
  type: "response.output_audio.done",
  response_id: id,
  item_id: item,
});
const transcriptDelta = (id: string, delta: string) => ({
  type: "response.output_audio_transcript.delta",
  response_id: id,
  item_id: "item_a",
  delta,
});
const textDelta = (id: string, delta: string) => ({ type: "response.output_text.delta", response_id: id, delta });
const speech = { type: "input_audio_buffer.speech_started" };
const transcription = (fields: Record<string, unknown> = {}) => ({
  type: "conversation.item.input_audio_transcription.completed",
  item_id: "item_u1",
  content_index: 0,
  transcript: "  你好  ",
  ...fields,
});
const providerError = (code: unknown) => ({ type: "error", error: { code } });

/** A whole voice answer of `id`: one chunk of 240 samples and its transcript. */
const voiceAnswer = (id: string) => [created(id), audio(id), transcriptDelta(id, "好"), audioDone(id), done(id)];

async function connected(options: Parameters<typeof conversationRig>[0] = {}): Promise<ConversationRig> {
  const rig = conversationRig(options);
  expect(await rig.controller.connect()).toBe(true);
  return rig;
}

const lastState = (rig: ConversationRig) => rig.controller.snapshot();

describe("DirectSessionController: connect", () => {
  it("publishes preparing, then ready with the session, and warms a voice answer's history and worker", async () => {
    const rig = await connected();
    expect(rig.phases()).toEqual(["preparing", "ready"]);
    expect(lastState(rig)).toMatchObject({ connected: true, sessionId: SESSION_ID, configurationRevision: 7, error: null });
    await settle();
    expect(rig.playback.calls).toEqual(["prewarm", "prepare"]);
    expect(rig.playback.listened).toBe(true);
    expect(Object.isFrozen(lastState(rig))).toBe(true);
    expect(rig.controller.sessionId).toBe(SESSION_ID);
    // Ready under the same sign-in: nothing more happens.
    const published = rig.states.length;
    expect(await rig.controller.connect()).toBe(true);
    expect(rig.connection.connects).toBe(1);
    expect(rig.states).toHaveLength(published);
  });

  it.each([
    ["direct_daily_quota", "direct_daily_quota"],
    ["api_not_found", "direct_service_unavailable"],
    ["voice_events_tls_failed", "direct_connection_tls_failed"],
    ["direct_session_timeout", "direct_request_failed"],
  ])("fails with %s as %s and releases everything", async (thrown, code) => {
    const rig = conversationRig();
    rig.connection.connectFailure = new Error(thrown);
    expect(await rig.controller.connect()).toBe(false);
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: code, connected: false });
    await settle();
    expect(rig.connection.closes).toBe(1);
    expect(rig.connection.heartbeatStops).toBe(1);
    expect(rig.playback.calls).toEqual(["stop"]);
    expect(await rig.controller.connect()).toBe(false);
  });

  it.each([
    ["a sign-in change", (rig: ConversationRig) => rig.changeEpoch()],
    ["a dispose", (rig: ConversationRig) => void rig.controller.dispose()],
  ])("shows no failure when %s cancels the preparation", async (_name, cancel) => {
    const rig = conversationRig();
    const gate = deferred();
    rig.connection.connectGate = gate;
    // What the session's wrapping makes of a cancelled lookup.
    rig.connection.connectFailure = new Error("direct_profile_unavailable");
    const connecting = rig.controller.connect();
    cancel(rig);
    gate.resolve();
    expect(await connecting).toBe(false);
    expect(rig.states.map((state) => state.phase)).not.toContain("failed");
    expect(lastState(rig).error).toBeNull();
  });

  it("fails the conversation when the history cannot be read", async () => {
    const rig = conversationRig();
    rig.playback.failures.set("prewarm", new Error("recorded_history_not_installed"));
    expect(await rig.controller.connect()).toBe(true);
    await settle();
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: "direct_playback_failed" });
  });
});

describe("DirectSessionController: asking", () => {
  it("sends the trimmed question under a new turn id after preparing the playback", async () => {
    const rig = conversationRig();
    expect(await rig.controller.ask("  今天天气怎么样？ \n")).toBe(true);
    expect(rig.phases()).toEqual(["preparing", "waiting"]);
    expect(rig.voice.sent).toEqual([[SESSION_ID, "今天天气怎么样？", expect.stringMatching(UUID)]]);
    // The warm cycle at connect, then the question's own (which finds it warm).
    expect(rig.playback.calls).toEqual(["unlock", "prewarm", "prepare", "prepare"]);
    const state = lastState(rig);
    expect(state).toMatchObject({ question: "今天天气怎么样？", reply: "", connected: true, error: null });
    expect(Object.keys(state.timing.turn).sort()).toEqual(["connected", "prepared", "sent"]);
    expect(state.timing.path).toBe("cold");

    // The next turn found the session ready, and gets a turn id of its own.
    await rig.connection.feed(...voiceAnswer("resp_1"));
    await settle();
    expect(await rig.controller.ask("再说一遍")).toBe(true);
    expect(lastState(rig).timing.path).toBe("preconnected");
    expect(rig.voice.sent[1]![2]).not.toBe(rig.voice.sent[0]![2]);
  });

  it.each([
    ["1025 characters", "问".repeat(1025)],
    ["only blanks", " \t\n "],
    ["a NUL", "你好\u0000"],
    ["no text", undefined as unknown as string],
  ])("refuses a question of %s and changes nothing", async (_name, text) => {
    const rig = await connected();
    const published = rig.states.length;
    expect(await rig.controller.ask(text)).toBe(false);
    expect(rig.states).toHaveLength(published);
    expect(rig.voice.sent).toEqual([]);
  });

  it("takes a question of 1024 characters", async () => {
    const rig = await connected();
    expect(await rig.controller.ask(`  ${"问".repeat(1024)}  `)).toBe(true);
  });

  it.each([
    ["an answer is arriving", (rig: ConversationRig) => rig.connection.feed(created("resp_1"))],
    ["a question is out", (rig: ConversationRig) => rig.controller.ask("第一个").then(() => undefined)],
    ["it was disposed", (rig: ConversationRig) => rig.controller.dispose()],
    ["it failed", (rig: ConversationRig) => rig.connection.feed(providerError("x"))],
  ])("refuses a question while %s", async (_name, before) => {
    const rig = await connected();
    await before(rig);
    const published = rig.states.length;
    const sent = rig.voice.sent.length;
    expect(await rig.controller.ask("你好")).toBe(false);
    expect(rig.states).toHaveLength(published);
    expect(rig.voice.sent).toHaveLength(sent);
  });

  it("refuses a question in audio mode", async () => {
    const rig = await connected({ inputMode: "audio" });
    expect(await rig.controller.ask("你好")).toBe(false);
  });

  it.each([
    ["the send", (rig: ConversationRig) => (rig.voice.sendFailure = new Error("voice_events_closed")), "direct_native_connection_closed"],
    ["the unlock", (rig: ConversationRig) => rig.playback.failures.set("unlock", new Error("direct_playback_unavailable")), "direct_request_failed"],
  ])("fails through the preparation mapping when %s fails", async (_name, breakIt, code) => {
    const rig = conversationRig();
    breakIt(rig);
    expect(await rig.controller.ask("你好")).toBe(false);
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: code });
  });

  it("stops with no failure shown when the sign-in changes during the send", async () => {
    const rig = await connected();
    const sending = deferred();
    rig.voice.sendText = async () => sending.promise;
    const asking = rig.controller.ask("你好");
    await settle();
    rig.changeEpoch();
    sending.resolve();
    expect(await asking).toBe(false);
    expect(lastState(rig).phase).toBe("waiting");
    // Nothing of the old sign-in is followed any more.
    await rig.connection.feed(created("resp_1"));
    expect(lastState(rig).phase).toBe("waiting");
  });
});

describe("DirectSessionController: answers", () => {
  it("plays a voice answer in event order and is ready once it played out", async () => {
    const rig = await connected();
    await rig.controller.ask("你好");
    rig.playback.ending = deferred();
    const timing = { arrivalGapMs: 40, queueMs: 3 };
    await rig.connection.deliver(created("resp_1"));
    for (let k = 0; k < 4; k += 1) {
      rig.advance(100);
      await rig.connection.deliver(audio("resp_1", k * 6000, 6000), k === 0 ? { arrivalGapMs: null, queueMs: 1 } : timing);
      await rig.connection.deliver(transcriptDelta("resp_1", `第${k}句。`));
    }
    await rig.connection.feed(audioDone("resp_1"), done("resp_1"));
    await settle();
    expect(lastState(rig)).toMatchObject({ phase: "replying", reply: "第0句。第1句。第2句。第3句。" });
    rig.playback.reportTiming("scheduled");
    rig.playback.ending.resolve();
    await settle();

    expect(rig.phases()).toEqual(["preparing", "ready", "preparing", "waiting", "replying", "ready"]);
    expect(rig.playback.calls.slice(3)).toEqual([
      "prepare",
      "begin resp_1",
      "waitForCapacity 6000",
      "accept resp_1@0+6000",
      "waitForCapacity 6000",
      "accept resp_1@6000+6000",
      "waitForCapacity 6000",
      "accept resp_1@12000+6000",
      "waitForCapacity 6000",
      "accept resp_1@18000+6000",
      "end",
      // Warm again for the next answer.
      "prepare",
    ]);
    const { timing: published } = lastState(rig);
    expect(published.delivery).toEqual({
      frames: 4,
      audioMs: 1000,
      maxArrivalGapMs: 40,
      maxNativeQueueMs: 3,
      maxRendererGapMs: 100,
    });
    expect(Object.keys(published.turn).sort()).toEqual(
      ["connected", "pcm", "prepared", "response", "scheduled", "sent"].sort(),
    );
  });

  it("republishes the delivery counters at most every 250 ms", async () => {
    const rig = await connected();
    await rig.connection.feed(created("resp_1"));
    let offset = 0;
    const chunk = async () => {
      const count = rig.states.length;
      await rig.connection.deliver(audio("resp_1", offset, 240));
      offset += 240;
      return rig.states.length - count;
    };
    expect(await chunk()).toBe(1);
    rig.advance(100);
    expect(await chunk()).toBe(0);
    rig.advance(149);
    expect(await chunk()).toBe(0);
    rig.advance(1);
    expect(await chunk()).toBe(1);
    expect(lastState(rig).timing.delivery.frames).toBe(4);
  });

  it("ends a text answer at its last event", async () => {
    const rig = await connected({ outputMode: "text" });
    expect(rig.playback.calls).toEqual([]);
    await rig.controller.ask("你好");
    await rig.connection.feed(created("resp_t"), textDelta("resp_t", "答"), textDelta("resp_t", "案"), done("resp_t"));
    expect(rig.phases()).toEqual(["preparing", "ready", "preparing", "waiting", "replying", "ready"]);
    expect(lastState(rig).reply).toBe("答案");
    expect(rig.playback.calls).toEqual(["unlock"]);
  });

  it("keeps the playback warm: prepared at ready and again after each answer ends", async () => {
    const rig = await connected();
    await rig.connection.feed(...voiceAnswer("r1"));
    await settle();
    await rig.connection.feed(...voiceAnswer("r2"));
    await settle();
    const cycle = (call: string) => call === "prepare" || call === "end" || call.startsWith("begin");
    expect(rig.playback.calls.filter(cycle)).toEqual(["prepare", "begin r1", "end", "prepare", "begin r2", "end", "prepare"]);
    expect(lastState(rig).phase).toBe("ready");
  });

  it("stays replying when a new answer began while the last one played out", async () => {
    const rig = await connected();
    rig.playback.ending = deferred();
    await rig.connection.feed(...voiceAnswer("r0"), created("r1"));
    rig.playback.ending.resolve();
    await settle();
    expect(rig.playback.calls.slice(-2)).toEqual(["end", "begin r1"]);
    expect(lastState(rig).phase).toBe("replying");
  });

  it.each([
    ["32000 characters in total", 32_000, "replying"],
    ["one character more", 32_001, "failed"],
  ])("takes a reply of %s or fails", async (_name, total, phase) => {
    const rig = await connected({ outputMode: "text" });
    await rig.connection.feed(created("resp_t"));
    for (let sent = 0; sent < total; sent += 4000) {
      await rig.connection.deliver(textDelta("resp_t", "字".repeat(Math.min(4000, total - sent))));
    }
    expect(lastState(rig).phase).toBe(phase);
    expect(lastState(rig).reply).toHaveLength(32_000);
  });

  it("queues a segment end after the audio of a declared item", async () => {
    const rig = await connected();
    await rig.connection.feed(
      created("resp_1"),
      outputItem(),
      audio("resp_1"),
      audioDone("resp_1"),
      outputItem({ status: "completed" }),
      done("resp_1"),
    );
    await settle();
    expect(rig.playback.calls.slice(2)).toEqual([
      "begin resp_1",
      "waitForCapacity 240",
      "accept resp_1@0+240",
      "segmentEnd",
      "end",
      "prepare",
    ]);
    expect(lastState(rig).phase).toBe("ready");
  });

  it("keeps the transcript of a spoken question", async () => {
    const rig = await connected({ inputMode: "audio" });
    await rig.connection.feed(speech, transcription());
    expect(lastState(rig).question).toBe("你好");
  });

  it.each([
    ["a second response.created while one is current", "text", [created("r1"), created("r2")]],
    ["a response id of 129 characters", "text", [created("r".repeat(129))]],
    ["a transcript in text mode", "text", [transcription()]],
    ["a transcript with content_index 1", "audio", [transcription({ content_index: 1 })]],
    ["a blank transcript", "audio", [transcription({ transcript: " \n " })]],
    ["a transcript of 2001 characters", "audio", [transcription({ transcript: "话".repeat(2001) })]],
    ["a transcript with a bad item id", "audio", [transcription({ item_id: "item u" })]],
    ["speech in text mode", "text", [speech]],
    ["a cancelled current answer", "text", [created("r1"), audio("r1"), audioDone("r1"), done("r1", "cancelled")]],
    ["a voice answer done before its audio", "text", [created("r1"), audio("r1"), done("r1")]],
    ["a done answer that is not current", "text", [created("r1"), done("r2")]],
    ["audio of another answer", "text", [created("r1"), audio("r2")]],
    ["audio done for another item", "text", [created("r1"), audio("r1"), audioDone("r1", "item_b")]],
    ["audio done before any audio", "text", [created("r1"), audioDone("r1")]],
    ["a delta that is no text", "text", [created("r1"), transcriptDelta("r1", 5 as unknown as string)]],
    ["a malformed audio frame", "text", [created("r1"), { ...audio("r1"), chunk_count: 33 }]],
  ] as const)("fails with direct_invalid_event on %s, and applies nothing after it", async (_name, inputMode, events) => {
    const rig = await connected({ inputMode });
    await rig.connection.feed(...events);
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: "direct_invalid_event" });
    const published = rig.states.length;
    await rig.connection.feed(created("r9"), textDelta("r9", "x"));
    expect(rig.states).toHaveLength(published);
  });

  it("fails a text answer that carries audio or an audio transcript", async () => {
    for (const event of [audio("r1"), transcriptDelta("r1", "x"), audioDone("r1")]) {
      const rig = await connected({ outputMode: "text" });
      await rig.connection.feed(created("r1"), event);
      expect(lastState(rig).error).toBe("direct_invalid_event");
    }
  });

  it.each([
    ["frames that are no records", [null, "response.created", [created("r1")]]],
    ["frames without a text type", [{ response: { id: "r1" } }, { type: 7 }]],
    ["unknown types", [{ type: "session.updated" }, { type: "rate_limits.updated" }]],
  ])("ignores %s", async (_name, events) => {
    const rig = await connected();
    const published = rig.states.length;
    await rig.connection.feed(...events);
    expect(rig.states).toHaveLength(published);
  });

  it("fails with direct_playback_receive_backlog past 48000 samples not yet taken", async () => {
    const rig = await connected();
    rig.playback.capacity = deferred();
    await rig.connection.feed(created("r1"));
    void rig.connection.deliver(audio("r1", 0, 18_000));
    void rig.connection.deliver(audio("r1", 18_000, 18_000));
    void rig.connection.deliver(audio("r1", 36_000, 12_000));
    expect(lastState(rig).phase).toBe("replying");
    void rig.connection.deliver(audio("r1", 48_000, 2));
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: "direct_playback_receive_backlog" });
  });
});

describe("DirectSessionController: the audio work chain", () => {
  it.each([
    ["direct_playback_gap_ms_120", "direct_playback_gap_ms_120"],
    ["meeting_animation_pcm_too_long", "direct_onnx_too_long"],
    ["something_else", "direct_playback_failed"],
  ])("fails with the playback's code when accept rejects with %s, and never rejects itself", async (cause, code) => {
    const rig = await connected();
    rig.playback.failures.set("accept", new Error(cause));
    await rig.connection.feed(created("r1"));
    const chain = rig.connection.deliver(audio("r1"));
    await expect(chain).resolves.toBeUndefined();
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: code });
  });

  it("fails with the playback's code when the playback reports a failure", async () => {
    const rig = await connected();
    rig.playback.reportFailure("meeting_animation_pcm_not_installed");
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: "direct_onnx_unavailable" });
  });
});

describe("DirectSessionController: interrupting an answer", () => {
  it.each(["cancelled", "completed"])(
    "ignores the rest of an interrupted answer and consumes its response.done (%s)",
    async (status) => {
      const rig = await connected({ inputMode: "audio" });
      await rig.connection.feed(created("r1"), audio("r1", 0, 240), transcriptDelta("r1", "说到"), speech);
      await settle();
      expect(lastState(rig)).toMatchObject({ phase: "waiting", reply: "", question: "" });
      // Cut off, then warm for the next answer.
      expect(rig.playback.calls.slice(-2)).toEqual(["interrupt", "prepare"]);
      const calls = rig.playback.calls.length;
      const published = rig.states.length;
      await rig.connection.feed(
        audio("r1", 240, 240),
        transcriptDelta("r1", "一半"),
        outputItem({ response_id: "r1" }),
        audioDone("r1"),
        done("r1", status),
      );
      await settle();
      expect(rig.states).toHaveLength(published);
      expect(rig.playback.calls).toHaveLength(calls);
      // The next answer goes through as any other.
      await rig.connection.feed(...voiceAnswer("r2"));
      await settle();
      expect(lastState(rig)).toMatchObject({ phase: "ready", reply: "好" });
    },
  );

  it("fails with direct_invalid_event at a ninth interrupted answer awaiting its response.done", async () => {
    const rig = await connected({ inputMode: "audio" });
    for (let k = 1; k <= 8; k += 1) {
      await rig.connection.feed(created(`r${k}`), speech);
    }
    expect(lastState(rig).phase).toBe("waiting");
    await rig.connection.feed(created("r9"), speech);
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: "direct_invalid_event" });
  });

  it("lets a confirmed interrupted answer make room for another", async () => {
    const rig = await connected({ inputMode: "audio" });
    for (let k = 1; k <= 8; k += 1) {
      await rig.connection.feed(created(`r${k}`), speech);
    }
    await rig.connection.feed(done("r3", "cancelled"), created("r9"), speech);
    expect(lastState(rig).phase).toBe("waiting");
  });

  it("stops an answer that is only playing out without remembering it", async () => {
    const rig = await connected({ inputMode: "audio" });
    rig.playback.ending = deferred();
    await rig.connection.feed(...voiceAnswer("r0"), speech);
    await settle();
    expect(rig.playback.calls.slice(-3)).toEqual(["end", "interrupt", "prepare"]);
    expect(lastState(rig).phase).toBe("waiting");
    // Its end resolving later changes nothing.
    rig.playback.ending.resolve();
    await settle();
    expect(lastState(rig).phase).toBe("waiting");
    // Not remembered: eight more interrupted answers still fit.
    for (let k = 1; k <= 8; k += 1) {
      await rig.connection.feed(created(`r${k}`), speech);
    }
    expect(lastState(rig).phase).toBe("waiting");
  });

  it("keeps an audio step queued before the interrupt from reaching the playback", async () => {
    const rig = await connected({ inputMode: "audio" });
    rig.playback.capacity = deferred();
    await rig.connection.feed(created("r1"));
    const chain = rig.connection.deliver(audio("r1", 0, 240));
    // The step waits for the playback's capacity when the speech comes.
    await settle();
    await rig.connection.deliver(speech);
    rig.playback.capacity.resolve();
    await chain;
    await settle();
    expect(rig.playback.calls).toContain("interrupt");
    expect(rig.playback.calls.filter((call) => call.startsWith("accept"))).toEqual([]);
    expect(lastState(rig).phase).toBe("waiting");
  });

  it("uses the playback's stop when it has no interrupt", async () => {
    const rig = conversationRig({ inputMode: "audio" });
    delete (rig.playback as { interrupt?: unknown }).interrupt;
    await rig.controller.connect();
    await rig.connection.feed(created("r1"), speech);
    await settle();
    expect(rig.playback.calls.slice(-2)).toEqual(["stop", "prepare"]);
  });

  it("fails with direct_playback_failed when the interrupt fails", async () => {
    const rig = await connected({ inputMode: "audio" });
    rig.playback.failures.set("interrupt", new Error("direct_playback_failed"));
    await rig.connection.feed(created("r1"), speech);
    await settle();
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: "direct_playback_failed" });
  });
});

describe("DirectSessionController: provider errors and a lost connection", () => {
  it.each([
    ["gateway_response_count_quota", "text", "direct_response_count_quota"],
    ["gateway_daily_quota", "text", "direct_daily_quota"],
    ["gateway_response_token_quota", "text", "direct_response_token_quota"],
    ["upstream_closed", "audio", "direct_native_connection_closed"],
    ["model_overloaded", "text", "direct_provider_error"],
    [undefined, "text", "direct_provider_error"],
  ] as const)("fails on an error event with code %s (%s mode) with %s", async (code, inputMode, expected) => {
    const rig = await connected({ inputMode });
    await rig.connection.feed(providerError(code));
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: expected, connected: false });
  });

  it("fails with the voice events mapping when the connection is lost", async () => {
    const rig = await connected({ inputMode: "audio" });
    rig.connection.lose("voice_events_socket_timeout");
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: "direct_connection_socket_timeout" });
    // Once: later failures change nothing.
    rig.connection.lose("voice_events_closed");
    await rig.connection.feed(providerError("gateway_daily_quota"));
    expect(lastState(rig).error).toBe("direct_connection_socket_timeout");
  });

  it.each([
    ["a dispose", (rig: ConversationRig) => void rig.controller.dispose()],
    ["a sign-in change", (rig: ConversationRig) => rig.changeEpoch()],
  ])("ignores a lost connection after %s", async (_name, before) => {
    const rig = await connected({ inputMode: "audio" });
    before(rig);
    rig.connection.lose("voice_events_closed");
    expect(rig.states.map((state) => state.phase)).not.toContain("failed");
  });
});

describe("DirectSessionController: dispose", () => {
  it("releases the playback and the session once, whatever the number of calls", async () => {
    const rig = await connected();
    const published = rig.states.length;
    const first = rig.controller.dispose();
    expect(rig.controller.dispose()).toBe(first);
    await expect(first).resolves.toBeUndefined();
    expect(rig.connection.closes).toBe(1);
    expect(rig.connection.heartbeatStops).toBe(1);
    expect(rig.playback.calls.slice(2)).toEqual(["stop"]);
    expect(rig.playback.listened).toBe(false);
    expect(rig.states).toHaveLength(published);
    expect(await rig.controller.connect()).toBe(false);
  });

  it.each([
    ["the playback's stop", (rig: ConversationRig) => rig.playback.failures.set("stop", new Error("direct_playback_failed"))],
    ["the session's close", (rig: ConversationRig) => (rig.connection.closeFailure = new Error("direct_cleanup_unconfirmed"))],
  ])("rejects with direct_cleanup_unconfirmed when %s fails", async (_name, breakIt) => {
    const rig = await connected();
    breakIt(rig);
    await expect(rig.controller.dispose()).rejects.toThrow("direct_cleanup_unconfirmed");
    expect(rig.connection.closes).toBe(1);
  });

  it("after a failure, reports a release that the failure could not confirm", async () => {
    const rig = await connected();
    rig.connection.closeFailure = new Error("direct_cleanup_unconfirmed");
    await rig.connection.feed(providerError("gateway_daily_quota"));
    await expect(rig.controller.dispose()).rejects.toThrow("direct_cleanup_unconfirmed");
    expect(lastState(rig).error).toBe("direct_daily_quota");
  });
});

// ---- spoken turns ----

const micPreparations = (rig: ConversationRig) =>
  rig.states
    .map((state) => state.microphonePreparation)
    .filter((value, index, all) => value !== all[index - 1]);

/** A conversation in audio mode whose first spoken turn is recording. */
async function recording(): Promise<ConversationRig> {
  const rig = conversationRig({ inputMode: "audio" });
  expect(await rig.controller.beginVoice()).toBe(true);
  return rig;
}

describe("DirectSessionController: spoken turns", () => {
  it("prepares in four steps, records, and numbers the frames over the whole conversation", async () => {
    const rig = await recording();
    expect(rig.phases()).toEqual(["preparing", "waiting"]);
    expect(micPreparations(rig)).toEqual(["unlocking", "connecting", "avatar", "microphone", null]);
    expect(lastState(rig)).toMatchObject({ microphoneActive: true, microphoneStarting: false, connected: true });
    // The turn's own preparation finds the warm cycle and waits for its worker before the
    // microphone opens.
    expect(rig.playback.calls).toEqual(["unlock", "prewarm", "prepare", "prepare", "whenStarted"]);
    expect(rig.captures[0]!.calls).toEqual(["unlock", "start"]);

    await rig.captures[0]!.speak(3);
    expect(await rig.controller.stopVoice()).toBe(true);
    expect(lastState(rig)).toMatchObject({ phase: "ready", microphoneActive: false, microphoneStopping: false });
    expect(lastState(rig).microphoneDiagnostics).toMatchObject({ submitted: 3 });
    expect(rig.states.some((state) => state.microphoneStopping)).toBe(true);

    // The second turn's capture numbers its frames from 0; the conversation goes on from 3.
    expect(await rig.controller.beginVoice()).toBe(true);
    expect(lastState(rig).microphoneDiagnostics).toBeNull();
    await rig.captures[1]!.speak(2);
    expect(await rig.controller.stopVoice()).toBe(true);
    expect(rig.voice.mic.map(([session, sequence, text]) => [session, sequence, text])).toEqual([
      [SESSION_ID, 0, "frame0"],
      [SESSION_ID, 1, "frame1"],
      [SESSION_ID, 2, "frame2"],
      [SESSION_ID, 3, "frame0"],
      [SESSION_ID, 4, "frame1"],
    ]);
    expect(rig.voice.micEnds).toEqual([
      [SESSION_ID, 3],
      [SESSION_ID, 5],
    ]);
    expect(rig.captures.map((capture) => capture.calls)).toEqual([
      ["unlock", "start", "stop"],
      ["unlock", "start", "stop"],
    ]);
    expect(rig.connection.connects).toBe(1);
  });

  it("follows the spoken question and its answer back to ready", async () => {
    const rig = await recording();
    await rig.captures[0]!.speak(1);
    await rig.connection.feed(speech);
    expect(await rig.controller.stopVoice()).toBe(true);
    await rig.connection.feed(transcription(), ...voiceAnswer("r1"));
    await settle();
    expect(lastState(rig)).toMatchObject({ phase: "ready", question: "你好", reply: "好" });
  });

  type Stage = "begin" | "recording" | "stop";
  // Each failure breaks the turn at its stage: before it begins, while it records, or as it stops.
  it.each([
    ["the playback's unlock fails", "begin", (rig: ConversationRig) => rig.playback.failures.set("unlock", new Error("direct_playback_unavailable")), "direct_audio_unavailable"],
    ["the capture's start is refused", "begin", (rig: ConversationRig) => rig.captureFailures.set("start", new Error("direct_mic_permission_denied")), "direct_mic_permission_denied"],
    ["the capture's start fails unknown", "begin", (rig: ConversationRig) => rig.captureFailures.set("start", new Error("boom")), "direct_mic_unavailable"],
    ["the playback's preparation finds no motion", "begin", (rig: ConversationRig) => rig.playback.failures.set("prepare", new Error("meeting_animation_pcm_not_installed")), "direct_onnx_unavailable"],
    ["the capture fails while recording", "recording", (rig: ConversationRig) => rig.captures[0]!.fail("direct_mic_backpressure"), "direct_mic_backpressure"],
    ["the end answers voice_events_timeout", "stop", (rig: ConversationRig) => (rig.voice.endMicFailure = new Error("voice_events_timeout")), "direct_vad_timeout"],
    ["the end answers voice_events_stale", "stop", (rig: ConversationRig) => (rig.voice.endMicFailure = new Error("voice_events_stale")), "direct_native_connection_stale"],
    ["the end fails unknown", "stop", (rig: ConversationRig) => (rig.voice.endMicFailure = new Error("voice_events_x")), "direct_mic_send_failed"],
    ["the capture's stop fails", "stop", (rig: ConversationRig) => rig.captures[0]!.failures.set("stop", new Error("direct_mic_unavailable")), "direct_mic_send_failed"],
    [
      "the capture's stop fails and reports it",
      "stop",
      (rig: ConversationRig) => {
        const capture = rig.captures[0]!;
        capture.stop = async () => {
          capture.fail("direct_mic_unavailable");
          throw new Error("direct_mic_unavailable");
        };
      },
      "direct_mic_send_failed",
    ],
  ] as const)("fails when %s (%s), and releases the capture", async (_name, stage: Stage, breakIt, code) => {
    const rig = conversationRig({ inputMode: "audio" });
    let outcome: boolean;
    if (stage === "begin") {
      breakIt(rig);
      outcome = await rig.controller.beginVoice();
    } else {
      expect(await rig.controller.beginVoice()).toBe(true);
      await rig.captures[0]!.speak(2);
      breakIt(rig);
      outcome = stage === "stop" ? await rig.controller.stopVoice() : false;
    }
    expect(outcome).toBe(false);
    expect(lastState(rig)).toMatchObject({
      phase: "failed",
      error: code,
      microphoneActive: false,
      microphoneStarting: false,
      microphoneStopping: false,
      microphonePreparation: null,
    });
    expect(lastState(rig).microphoneDiagnostics).not.toBeNull();
    await settle();
    expect(rig.captures[0]!.calls).toContain("dispose");
    expect(rig.connection.closes).toBe(1);
  });
});

describe("DirectSessionController: interrupting by speaking", () => {
  it("fails the turn with the playback's code when the character's worker cannot start", async () => {
    const rig = conversationRig({ inputMode: "audio" });
    rig.playback.failures.set("whenStarted", new Error("meeting_animation_pcm_not_installed"));
    expect(await rig.controller.beginVoice()).toBe(false);
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: "direct_onnx_unavailable", microphoneActive: false });
    // The microphone never opened, and the capture is released.
    expect(rig.captures[0]!.calls).toEqual(["unlock", "dispose"]);
  });

  it("interrupts the playback before the provider, then begins a turn", async () => {
    const rig = await recording();
    await rig.captures[0]!.speak(2);
    await rig.controller.stopVoice();
    await rig.connection.feed(created("r1"), audio("r1"));
    let playedAtInterrupt: string[] = [];
    const interrupt = rig.voice.interrupt.bind(rig.voice);
    rig.voice.interrupt = (sessionId) => {
      playedAtInterrupt = [...rig.playback.calls];
      return interrupt(sessionId);
    };
    expect(await rig.controller.interruptAndBeginVoice()).toBe(true);
    // Cut off (and warm again for the next answer) before the provider is told.
    expect(playedAtInterrupt.slice(-2)).toEqual(["interrupt", "prepare"]);
    expect(rig.voice.interrupts).toEqual([SESSION_ID]);
    expect(lastState(rig)).toMatchObject({ phase: "waiting", microphoneActive: true, reply: "" });
    // The interrupted answer's rest is ignored; the new turn goes on numbering from 2.
    const published = rig.states.length;
    await rig.connection.feed(audio("r1", 240), done("r1", "cancelled"));
    expect(rig.states).toHaveLength(published);
    await rig.captures[1]!.speak(1);
    expect(rig.voice.mic.at(-1)?.[1]).toBe(2);
  });

  it("fails with direct_provider_error when the provider refuses the interrupt", async () => {
    const rig = await recording();
    await rig.controller.stopVoice();
    await rig.connection.feed(created("r1"));
    rig.voice.interruptAnswer = false;
    expect(await rig.controller.interruptAndBeginVoice()).toBe(false);
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: "direct_provider_error" });
    // The new turn's capture, unlocked at the interrupt, never starts and is released.
    await settle();
    expect(rig.captures.map((capture) => capture.calls)).toEqual([
      ["unlock", "start", "stop"],
      ["unlock", "dispose"],
    ]);
  });

  it("unlocks the new turn's audio inside the gesture, before the interrupt's work is awaited", async () => {
    const rig = await recording();
    await rig.controller.stopVoice();
    await rig.connection.feed(created("r1"), audio("r1"));
    const before = rig.playback.calls.length;
    const interrupting = rig.controller.interruptAndBeginVoice();
    // Nothing awaited yet: the playback and the new capture are already unlocking.
    expect(rig.playback.calls.slice(before, before + 1)).toEqual(["unlock"]);
    expect(rig.captures[1]?.calls).toEqual(["unlock"]);
    expect(rig.voice.interrupts).toEqual([]);
    expect(await interrupting).toBe(true);
    expect(rig.captures[1]!.calls).toEqual(["unlock", "start"]);
    expect(rig.captures).toHaveLength(2);
  });

  it("releases the unlocked capture when the conversation ends during the interrupt", async () => {
    const rig = await recording();
    await rig.controller.stopVoice();
    await rig.connection.feed(created("r1"), audio("r1"));
    const interrupting = deferred<boolean>();
    rig.voice.interrupt = () => interrupting.promise;
    const outcome = rig.controller.interruptAndBeginVoice();
    await settle();
    rig.changeEpoch();
    interrupting.resolve(true);
    expect(await outcome).toBe(false);
    await settle();
    expect(rig.captures[1]!.calls).toEqual(["unlock", "dispose"]);
    expect(lastState(rig).error).toBeNull();
  });
});

describe("DirectSessionController: refused voice operations", () => {
  type Op = "beginVoice" | "stopVoice" | "interruptAndBeginVoice";
  const holdConnect = (rig: ConversationRig) => {
    rig.connection.connectGate = deferred();
    void rig.controller.beginVoice();
  };
  it.each([
    ["beginVoice in text mode", "text", async () => undefined, "beginVoice"],
    ["beginVoice while a turn prepares", "audio", holdConnect, "beginVoice"],
    ["beginVoice with the microphone on", "audio", (rig: ConversationRig) => rig.controller.beginVoice(), "beginVoice"],
    ["beginVoice while an answer arrives", "audio", (rig: ConversationRig) => rig.controller.connect().then(() => rig.connection.feed(created("r1"))), "beginVoice"],
    ["beginVoice after a failure", "audio", (rig: ConversationRig) => rig.controller.connect().then(() => rig.connection.feed(providerError("x"))), "beginVoice"],
    ["stopVoice without a capture", "audio", (rig: ConversationRig) => rig.controller.connect(), "stopVoice"],
    ["stopVoice while a turn prepares", "audio", holdConnect, "stopVoice"],
    ["interruptAndBeginVoice while a turn prepares", "audio", holdConnect, "interruptAndBeginVoice"],
    ["interruptAndBeginVoice with the microphone on", "audio", (rig: ConversationRig) => rig.controller.beginVoice(), "interruptAndBeginVoice"],
    ["interruptAndBeginVoice after a failure", "audio", (rig: ConversationRig) => rig.controller.connect().then(() => rig.connection.feed(providerError("x"))), "interruptAndBeginVoice"],
    ["interruptAndBeginVoice in text mode", "text", (rig: ConversationRig) => rig.controller.connect().then(() => rig.connection.feed(created("r1"))), "interruptAndBeginVoice"],
  ] as const)("refuses %s: false, and nothing changes or is sent", async (_name, inputMode, before, op: Op) => {
    const rig = conversationRig({ inputMode });
    await before(rig);
    await settle();
    const published = rig.states.length;
    const captures = rig.captures.length;
    const calls = rig.playback.calls.length;
    expect(await rig.controller[op]()).toBe(false);
    expect(rig.states).toHaveLength(published);
    expect(rig.captures).toHaveLength(captures);
    expect(rig.playback.calls).toHaveLength(calls);
    expect([rig.voice.micEnds, rig.voice.interrupts]).toEqual([[], []]);
  });
});

// ---- renewal and recovery, on fake timers ----

describe("DirectSessionController: renewal and recovery", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const tick = (ms: number) => vi.advanceTimersByTimeAsync(ms);

  /** A connected text conversation on the fake clock; its sessions report `remainingMs`. */
  async function textConversation(outputMode: "voice" | "text" = "voice", remainingMs: number | null = null) {
    const rig = conversationRig({ outputMode, controller: { now: () => Date.now() } });
    rig.connection.remainingMs = remainingMs;
    expect(await rig.controller.connect()).toBe(true);
    return rig;
  }

  it("reconnects a dropped idle stream after 500 ms with a session naming the previous one", async () => {
    const rig = await textConversation();
    rig.connection.lose("voice_events_closed");
    const connecting = rig.controller.connect();
    await tick(0);
    expect(lastState(rig)).toMatchObject({ phase: "recovering", connected: false, error: null });
    expect(rig.playback.calls.at(-1)).toBe("stop");
    await tick(499);
    expect(rig.connection.reconnects).toEqual([]);
    await tick(1);
    expect(rig.connection.reconnects).toEqual([SESSION_ID]);
    expect(await connecting).toBe(true);
    expect(lastState(rig)).toMatchObject({ phase: "ready", connected: true, error: null });
    expect(lastState(rig).sessionId).not.toBe(SESSION_ID);
    // The playback released with the old session is warmed again for the new one.
    await tick(0);
    expect(rig.playback.calls.slice(-2)).toEqual(["stop", "prepare"]);
    // The new session takes questions.
    expect(await rig.controller.ask("还在吗？")).toBe(true);
    expect(rig.voice.sent.at(-1)?.[0]).toBe(lastState(rig).sessionId);
  });

  it("refuses a question asked as the recovery is shown", async () => {
    const rig = await textConversation();
    const asked: Array<Promise<boolean>> = [];
    rig.controller.subscribe((state) => {
      if (state.phase === "recovering" && asked.length === 0) {
        asked.push(rig.controller.ask("现在呢？"));
      }
    });
    rig.connection.lose("voice_events_closed");
    await tick(500);
    expect(await asked[0]).toBe(false);
    expect(rig.voice.sent).toEqual([]);
    expect(rig.phases()).toEqual(["preparing", "ready", "recovering", "ready"]);
    expect(rig.connection.connects).toBe(2);
    expect(lastState(rig)).toMatchObject({ phase: "ready", connected: true });
  });

  it.each([
    ["three drops within a minute, then a fourth", [0, 10, 20, 30], "direct_recovery_exhausted"],
    ["drops at 0, 10, 20 and 61 s", [0, 10, 20, 61], null],
  ])("counts recoveries over a sliding minute: %s", async (_name, drops, error) => {
    const rig = await textConversation();
    let at = 0;
    for (const [k, second] of drops.entries()) {
      await tick(second * 1000 - at);
      at = second * 1000;
      rig.connection.lose("voice_events_socket_timeout");
      await tick(500);
      at += 500;
      if (k < 3) {
        expect(lastState(rig)).toMatchObject({ phase: "ready", connected: true });
      }
    }
    expect(lastState(rig).error).toBe(error);
    expect(rig.connection.reconnects).toHaveLength(error === null ? 4 : 3);
  });

  it("fails with direct_recovery_exhausted after four failed attempts 500, 1000, 2000 and 5000 ms apart", async () => {
    const rig = await textConversation();
    for (let k = 0; k < 4; k += 1) {
      rig.connection.reconnectFailures.push(new Error(k % 2 === 0 ? "voice_events_dns_timeout" : "voice_events_handshake_timeout"));
    }
    rig.connection.lose("voice_events_timeout");
    const attempts: number[] = [];
    for (const wait of [500, 1000, 2000, 5000]) {
      await tick(wait - 1);
      attempts.push(rig.connection.reconnects.length);
      await tick(1);
    }
    expect(attempts).toEqual([0, 1, 2, 3]);
    expect(rig.connection.reconnects).toHaveLength(4);
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: "direct_recovery_exhausted" });
  });

  it.each([
    ["direct_cleanup_unconfirmed", "direct_cleanup_unconfirmed"],
    ["direct_context_scope_mismatch", "direct_context_scope_mismatch"],
    ["voice_events_tls_failed", "direct_connection_tls_failed"],
    ["direct_session_timeout", "direct_connection_closed"],
  ])("ends the run at once on an attempt failing with %s, as %s", async (thrown, code) => {
    const rig = await textConversation();
    rig.connection.reconnectFailures.push(new Error(thrown));
    rig.connection.lose("voice_events_closed");
    await tick(500);
    expect(lastState(rig)).toMatchObject({ phase: "failed", error: code });
    await tick(10_000);
    expect(rig.connection.reconnects).toHaveLength(1);
  });

  it.each([
    ["a question is out", (rig: ConversationRig) => rig.controller.ask("你好").then(() => undefined)],
    ["an answer arrives", (rig: ConversationRig) => rig.connection.feed(created("r1"), audio("r1"))],
  ])("reports the lost answer when the stream drops while %s", async (_name, pending) => {
    const rig = await textConversation();
    await pending(rig);
    rig.connection.lose("voice_events_unavailable");
    await tick(0);
    expect(lastState(rig)).toMatchObject({ phase: "recovering", error: "direct_response_interrupted", reply: "" });
    await tick(500);
    expect(lastState(rig)).toMatchObject({ phase: "ready", connected: true });
  });

  it("waits for the answer playing out before it reconnects", async () => {
    const rig = await textConversation();
    rig.playback.ending = deferred();
    await rig.connection.feed(...voiceAnswer("r1"));
    rig.connection.lose("voice_events_closed");
    await tick(10_000);
    expect(lastState(rig)).toMatchObject({ phase: "replying", connected: false });
    expect(rig.connection.heartbeatStops).toBe(1);
    expect(rig.connection.reconnects).toEqual([]);
    rig.playback.ending.resolve();
    await tick(0);
    expect(lastState(rig).phase).toBe("recovering");
    await tick(500);
    expect(rig.connection.reconnects).toEqual([SESSION_ID]);
    expect(lastState(rig)).toMatchObject({ phase: "ready", connected: true, error: null });
    expect(rig.playback.calls.filter((call) => call === "stop")).toHaveLength(1);
  });

  it("renews a session with 600000 ms left at 555 s when idle", async () => {
    const rig = await textConversation("text", 600_000);
    await tick(554_999);
    expect(lastState(rig).phase).toBe("ready");
    await tick(1);
    expect(lastState(rig)).toMatchObject({ phase: "recovering", error: null });
    await tick(500);
    expect(rig.connection.reconnects).toEqual([SESSION_ID]);
    expect(lastState(rig).phase).toBe("ready");
  });

  it("renews a busy session at its first idle moment, and does not count it against recoveries", async () => {
    const rig = await textConversation("text", 600_000);
    await rig.controller.ask("讲个长故事");
    await rig.connection.feed(created("r1"), textDelta("r1", "从前"));
    await tick(600_000);
    expect(lastState(rig).phase).toBe("replying");
    expect(rig.connection.reconnects).toEqual([]);
    await rig.connection.feed(done("r1"));
    expect(lastState(rig).phase).toBe("recovering");
    await tick(500);
    expect(rig.connection.reconnects).toHaveLength(1);
    // Three drops within the same minute still recover.
    for (let k = 0; k < 3; k += 1) {
      rig.connection.lose("voice_events_closed");
      await tick(500);
      expect(lastState(rig)).toMatchObject({ phase: "ready", connected: true });
    }
    expect(rig.connection.reconnects).toHaveLength(4);
  });

  it("cancels the renewal and any run when it is disposed", async () => {
    const rig = await textConversation("text", 600_000);
    rig.connection.lose("voice_events_closed");
    await tick(0);
    await rig.controller.dispose();
    await tick(600_000);
    expect(rig.connection.reconnects).toEqual([]);
    expect(rig.states.map((state) => state.phase)).not.toContain("failed");
  });
});
