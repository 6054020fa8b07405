// The face driver on the generated reference character: the blend over the weights it saved, the
// look-at it takes and gives back, the models and frames it refuses, and the texts the stage shows.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { loadReference } from "../../test-support/reference-model";
import { FACE_CHANNELS } from "../skeleton/source-skeleton";
import type { LoadedVrm } from "../vrm/load-vrm";
import { createFaceDriver, type FaceDriver } from "./face-driver";
import { describeFaceProblem } from "./face-texts";
import { PINNED_REFERENCE_DIGEST } from "./pinned-digest";

let model: LoadedVrm;
beforeEach(async () => {
  model = await loadReference();
});
afterEach(() => model.dispose());

const expressions = () => model.vrm.expressionManager!;
const lookAt = () => model.vrm.lookAt!;
const bind = (): FaceDriver => createFaceDriver({ vrm: model.vrm, vrmHash: PINNED_REFERENCE_DIGEST });

/** A face frame with the given channels set and every other one 0. */
function faceFrame(values: Record<string, number>): Float32Array {
  return Float32Array.from(FACE_CHANNELS, (channel) => values[channel] ?? 0);
}

const frame = faceFrame({ jawOpen: 1, eyeBlinkLeft: 0.25, mouthSmileLeft: 0.5 });
const HELD = { jawOpen: 0.5, eyeBlinkLeft: 0.75, happy: 0.5 } as const;
const hold = () => Object.entries(HELD).forEach(([name, weight]) => expressions().setValue(name, weight));
const watched = ["jawOpen", "eyeBlinkLeft", "mouthSmileLeft", "happy", "tongueOut"] as const;
const weights = () => watched.map((name) => expressions().getValue(name));

describe("apply", () => {
  it.each([
    // jawOpen, eyeBlinkLeft, mouthSmileLeft, happy (outside the 52), tongueOut
    { weight: 0, expected: [0.5, 0.75, 0, 0.5, 0] },
    { weight: 0.5, expected: [0.75, 0.5, 0.25, 0.25, 0] },
    { weight: 1, expected: [1, 0.25, 0.5, 0, 0] },
  ])("blends the frame at weight $weight over the saved weights", ({ weight, expected }) => {
    hold();
    bind().apply(frame, weight);
    weights().forEach((value, i) => expect(value, watched[i]).toBeCloseTo(expected[i]!, 6));
  });

  it("saves the weights once, on the first write after creation or deactivation", () => {
    hold();
    const driver = bind();
    driver.apply(frame, 1);
    driver.apply(faceFrame({}), 0);
    expect(weights()).toEqual([0.5, 0.75, 0, 0.5, 0]);
    driver.deactivate();
    expressions().setValue("jawOpen", 0.25);
    driver.apply(faceFrame({}), 0.5);
    expect(expressions().getValue("jawOpen")).toBeCloseTo(0.125, 6);
  });

  it("turns the look-at off while active and gives back the weights and the flag, updating once", () => {
    hold();
    const driver = bind();
    const update = vi.spyOn(expressions(), "update");
    expect([driver.active, lookAt().autoUpdate, driver.channelCount]).toEqual([false, true, 52]);
    driver.apply(frame);
    expect([driver.active, lookAt().autoUpdate]).toEqual([true, false]);
    expect(update).not.toHaveBeenCalled();
    driver.deactivate();
    expect([driver.active, lookAt().autoUpdate]).toEqual([false, true]);
    expect(weights()).toEqual([0.5, 0.75, 0, 0.5, 0]);
    expect(update).toHaveBeenCalledTimes(1);
    driver.deactivate();
    expect(update).toHaveBeenCalledTimes(1);

    driver.apply(frame);
    driver.dispose();
    driver.dispose();
    expect([lookAt().autoUpdate, update.mock.calls.length]).toEqual([true, 2]);
    expect(() => driver.apply(frame)).toThrow(new RangeError("face replay driver is closed"));
  });

  it.each([
    { name: "53 weights", frame: new Float32Array(53), weight: 1, text: "face buffer does not hold whole 52-wide frames" },
    { name: "a weight of 1.5", frame: faceFrame({ jawOpen: 1.5 }), weight: 1, text: "face value must be finite and within [0, 1]" },
    { name: "a blend weight of NaN", frame, weight: NaN, text: "face replay blend weight is invalid" },
    { name: "a blend weight above 1", frame, weight: 1.01, text: "face replay blend weight is invalid" },
  ])("refuses $name and writes nothing", ({ frame: bad, weight, text }) => {
    hold();
    const driver = bind();
    expect(() => driver.apply(bad, weight)).toThrow(new RangeError(text));
    expect([driver.active, ...weights()]).toEqual([false, 0.5, 0.75, 0, 0.5, 0]);
  });
});

describe("creation", () => {
  it.each([
    {
      name: "a missing expression",
      change: () => expressions().unregisterExpression(expressions().getExpression("cheekPuff")!),
      text: 'face expression "cheekPuff" is missing from the VRM',
      shown: "该角色缺少完整 52 项面部表达式绑定。",
    },
    {
      name: "a look-at without a boolean flag",
      change: () => ((lookAt() as { autoUpdate: unknown }).autoUpdate = "on"),
      text: "face replay VRM lookAt port is not usable",
      shown: "该角色不提供可用的面部绑定接口。",
    },
    {
      name: "a model without an expression manager",
      change: () => ((model.vrm as { expressionManager?: unknown }).expressionManager = undefined),
      text: "face replay VRM port is not usable",
      shown: "该角色不提供可用的面部绑定接口。",
    },
  ])("refuses $name", ({ change, text, shown }) => {
    change();
    const failure = (() => {
      try {
        bind();
      } catch (error) {
        return error;
      }
      return undefined;
    })();
    expect(failure).toEqual(new RangeError(text));
    expect(describeFaceProblem(failure)).toBe(shown);
  });

  it("refuses any model but the pinned one", () => {
    const twin = PINNED_REFERENCE_DIGEST.replace(/^./, (c) => (c === "a" ? "b" : "a"));
    expect(() => createFaceDriver({ vrm: model.vrm, vrmHash: twin })).toThrow(
      new RangeError("asset hash is not the pinned Ivra VRM"),
    );
  });
});

describe("describeFaceProblem", () => {
  it.each([
    ["asset hash is not the pinned Ivra VRM", "该角色不是已校准的 Ivra 资源，无法显示录制面部。"],
    ['face expression "jawOpen" is missing from the VRM', "该角色缺少完整 52 项面部表达式绑定。"],
    ["no cloned face primitive carries all 52 exact morph names", "该角色的面部网格不包含完整 52 项绑定。"],
    ["source face wireframe VRM port is not usable", "该角色不提供可用的面部绑定接口。"],
    ["external scene anchor has a reflection", "无法为该角色建立录制面部绑定。"],
  ])("shows %j as %s", (message, shown) => {
    expect(describeFaceProblem(new RangeError(message))).toBe(shown);
  });

  it("shows the general text for something that is not an error", () => {
    expect(describeFaceProblem("missing from the VRM")).toBe("无法为该角色建立录制面部绑定。");
  });
});
