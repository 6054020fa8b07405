// The fixture and replay runs and the recorded-history reader over the native double, with their
// two code families; and the three families' lists.
import { describe, expect, it } from "vitest";
import { knownBody, knownFace } from "../../test-support/animation-writer";
import {
  AnimationPort,
  FIXTURE_FRAMES,
  REPLAY_FRAMES,
  bytes,
  inProcessInvoke,
  refuse,
  reject,
  useNativeDouble,
  type Answer,
} from "../../test-support/native-double";
import { plainRejectionCode as code } from "../../test-support/rejection";
import type { Invoke } from "../bridge";
import { normaliseFailure } from "../errors";
import {
  ANIMATION_CODES,
  ANIMATION_FAMILY,
  ANIMATION_PCM_CODES,
  ANIMATION_PCM_FAMILY,
  RECORDED_HISTORY_CODES,
  RECORDED_HISTORY_FAMILY,
} from "./codes";
import { createAnimationFixtureClient } from "./fixture-client";
import { createRecordedHistoryReader } from "./recorded-history";

const inShell = () => true;

function setUp(options: ConstructorParameters<typeof AnimationPort>[1] = {}) {
  const double = useNativeDouble();
  new AnimationPort(double, options);
  const invoke = inProcessInvoke(double);
  return {
    double,
    fixture: createAnimationFixtureClient(invoke, inShell),
    history: createRecordedHistoryReader(invoke, inShell),
  };
}

describe("fixture and replay", () => {
  it("answer the writer's contents, with empty arguments", async () => {
    const { double, fixture } = setUp();
    expect(await fixture.runFixture()).toEqual({
      windows: FIXTURE_FRAMES / 12,
      frames: FIXTURE_FRAMES,
      sourceKind: "shipped-mock",
      body: knownBody(FIXTURE_FRAMES),
    });
    expect(await fixture.runReplay()).toEqual({
      form: "body-face",
      windows: REPLAY_FRAMES / 12,
      frames: REPLAY_FRAMES,
      sourceKind: "recorded-replay",
      body: knownBody(REPLAY_FRAMES),
      face: knownFace(REPLAY_FRAMES),
    });
    expect(double.calls.map((call) => call.args)).toEqual([{}, {}]);
  });

  it("reads the body-only replay", async () => {
    const { fixture } = setUp({ replay: "body-only" });
    expect(await fixture.runReplay()).toMatchObject({ form: "body-only", frames: REPLAY_FRAMES });
  });

  // Each row: how the replay command answers, and the code the run fails with.
  const failures: ReadonlyArray<readonly [string, Answer, string]> = [
    ["animation_replay_missing", reject("animation_replay_missing"), "animation_replay_missing"],
    ["animation_not_installed", reject("animation_not_installed"), "animation_not_installed"],
    ["resource_dir_unavailable", reject("resource_dir_unavailable"), "animation_failed"],
    ["animation_pcm_failed", reject("animation_pcm_failed"), "animation_failed"],
    ["a shell text", refuse("command animation_replay_run not found"), "animation_failed"],
    ["a malformed replay", bytes([0x49, 0x52, 0x46, 0x31, 1, 0, 0, 0]), "animation_failed"],
    ["an empty answer", bytes([]), "animation_failed"],
  ];
  it.each(failures)("turn %s into its code", async (_name, answer, expected) => {
    const { double, fixture } = setUp();
    double.on("animation_replay_run", answer).on("animation_fixture_run", answer);
    expect(await code(fixture.runReplay())).toBe(expected);
    // Neither malformed answer is an animation result either.
    expect(await code(fixture.runFixture())).toBe(expected);
  });
});

describe("recorded history", () => {
  it("answers source and face as frozen plain number arrays", async () => {
    const { double, history } = setUp();
    const read = await history.read();
    expect(read).toEqual({ source: Array.from(knownBody(5)), face: Array.from(knownFace(4)) });
    expect(Array.isArray(read.source) && Array.isArray(read.face) && Object.isFrozen(read.source)).toBe(true);
    expect(double.calls.map((call) => call.args)).toEqual([{}]);
  });

  const failures: ReadonlyArray<readonly [string, Answer, string]> = [
    ["recorded_history_missing", reject("recorded_history_missing"), "recorded_history_missing"],
    ["recorded_history_not_installed", reject("recorded_history_not_installed"), "recorded_history_not_installed"],
    ["animation_not_installed", reject("animation_not_installed"), "recorded_history_failed"],
    ["a shell text", refuse("command recorded_history_read not found"), "recorded_history_failed"],
    ["a short file", bytes(new Uint8Array(9395)), "recorded_history_invalid"],
  ];
  it.each(failures)("turns %s into its code", async (_name, answer, expected) => {
    const { double, history } = setUp();
    double.on("recorded_history_read", answer);
    expect(await code(history.read())).toBe(expected);
  });
});

describe("outside the shell", () => {
  it("invokes nothing and answers animation_unavailable and recorded_history_not_installed", async () => {
    const calls: string[] = [];
    const invoke: Invoke = (command) => {
      calls.push(command);
      return Promise.resolve(null);
    };
    const fixture = createAnimationFixtureClient(invoke, () => false);
    expect(await code(fixture.runFixture())).toBe("animation_unavailable");
    expect(await code(fixture.runReplay())).toBe("animation_unavailable");
    expect(await code(createRecordedHistoryReader(invoke, () => false).read())).toBe(
      "recorded_history_not_installed",
    );
    expect(calls).toEqual([]);
  });
});

describe("code families", () => {
  it("keep their listed codes, whether bare or the message of an error", () => {
    const families = [
      [ANIMATION_PCM_CODES, ANIMATION_PCM_FAMILY, 15],
      [ANIMATION_CODES, ANIMATION_FAMILY, 6],
      [RECORDED_HISTORY_CODES, RECORDED_HISTORY_FAMILY, 4],
    ] as const;
    for (const [codes, family, count] of families) {
      expect(codes).toHaveLength(count);
      for (const listed of codes) {
        expect(normaliseFailure(listed, family)).toBe(listed);
        expect(normaliseFailure(new Error(listed), family)).toBe(listed);
      }
    }
  });

  it("fall back to their own code, the stream family taking a missing pack as not installed", () => {
    // Each row: a failure, and what the stream, fixture and history families make of it.
    const rows: ReadonlyArray<readonly [unknown, string, string, string]> = [
      ["animation_unavailable", "animation_pcm_not_installed", "animation_unavailable", "recorded_history_failed"],
      ["animation_not_installed", "animation_pcm_not_installed", "animation_not_installed", "recorded_history_failed"],
      ["animation_pcm_config_rejected", "animation_pcm_failed", "animation_failed", "recorded_history_failed"],
      ["recorded_history_missing", "animation_pcm_failed", "animation_failed", "recorded_history_missing"],
      [{ code: "animation_pcm_busy" }, "animation_pcm_failed", "animation_failed", "recorded_history_failed"],
      [null, "animation_pcm_failed", "animation_failed", "recorded_history_failed"],
    ];
    for (const [failure, pcm, animation, history] of rows) {
      expect(normaliseFailure(failure, ANIMATION_PCM_FAMILY)).toBe(pcm);
      expect(normaliseFailure(failure, ANIMATION_FAMILY)).toBe(animation);
      expect(normaliseFailure(failure, RECORDED_HISTORY_FAMILY)).toBe(history);
    }
  });
});
