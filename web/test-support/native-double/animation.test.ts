// The double's scripted poses, read back through the page's AnimationPcmClient: a window per 0.4 s
// of audio at the stream's rate with the left arm raised and the jaw opened by the window's
// loudness, a tail that blends the request's last source frame into its last target frame, and pose
// answers held back as a worker that falls behind would.
import { Quaternion } from "three";
import { describe, expect, it } from "vitest";
import { BODY_VALUES, FACE_VALUES, ROTATION_START } from "../../clients/animation/formats";
import { AnimationPcmClient } from "../../clients/animation/pcm-client";
import { DEFAULT_CHARACTER } from "../../clients/shared-data";
import { FACE_CHANNELS } from "../../stage/skeleton/source-skeleton";
import { settle } from "../deferred";
import { restProfileBody, setRotation } from "../reference-model";
import { plainRejectionCode } from "../rejection";
import { AnimationPort, SCRIPTED_FULL_RMS } from "./animation";
import { inProcessInvoke, useNativeDouble } from ".";

const LEFT_UPPER_ARM = 11;
const JAW_OPEN = FACE_CHANNELS.indexOf("jawOpen");
const history = { source: restProfileBody(5), face: new Float32Array(4 * FACE_VALUES) };

async function scriptedPort(rate: number) {
  const double = useNativeDouble();
  const port = new AnimationPort(double, { poses: "scripted" });
  const client = new AnimationPcmClient(inProcessInvoke(double), () => true);
  await client.start(rate, DEFAULT_CHARACTER.onnxDemo.generationConfig, history, "realtime");
  return { port, client };
}
const scriptedStream = async (rate: number) => (await scriptedPort(rate)).client;

/** The left upper arm's turn in frame `frame`, in radians. */
const armAngle = (body: Float32Array, frame: number) => {
  const at = frame * BODY_VALUES + ROTATION_START + 4 * LEFT_UPPER_ARM;
  return 2 * Math.acos(Math.min(1, Math.abs(body[at]!)));
};

/** Pushes `samples` in pushes of at most 1024 and gathers the windows' frames. */
async function pushAll(client: AnimationPcmClient, samples: Float32Array) {
  const bodies: Float32Array[] = [];
  const faces: Float32Array[] = [];
  for (let at = 0; at < samples.length; at += 1024) {
    const batch = await client.pushPose(new Uint8Array(samples.slice(at, at + 1024).buffer));
    bodies.push(batch.body);
    faces.push(batch.face);
  }
  const join = (parts: Float32Array[]) => Float32Array.from(parts.flatMap((part) => Array.from(part)));
  return { body: join(bodies), face: join(faces) };
}

describe("the scripted poses", () => {
  it.each([24000, 16000])("answer a window per 0.4 s at %i Hz, raised and opened as loud as it is", async (rate) => {
    const client = await scriptedStream(rate);
    const window = (rate * 2) / 5;
    // A loud window, a silent one, one at half the full level.
    const samples = new Float32Array(3 * window);
    for (let i = 0; i < window; i += 1) {
      samples[i] = (i % 2 === 0 ? 1 : -1) * 2 * SCRIPTED_FULL_RMS;
      samples[2 * window + i] = (i % 2 === 0 ? 1 : -1) * 0.5 * SCRIPTED_FULL_RMS;
    }
    const { body, face } = await pushAll(client, samples);
    expect(body.length).toBe(36 * BODY_VALUES);
    const level = [0, 1, 2].map((w) => face[w * 12 * FACE_VALUES + JAW_OPEN]!);
    expect(level[0]).toBe(1);
    expect(level[1]).toBe(0);
    expect(level[2]).toBeCloseTo(0.5, 6);
    [Math.PI / 2, 0, Math.PI / 4].forEach((angle, w) => expect(armAngle(body, w * 12 + 11)).toBeCloseTo(angle, 5));
    // Everything but the arm is the recorded profile.
    const rest = restProfileBody(1);
    const at = 24 * BODY_VALUES;
    expect(Array.from(body.subarray(at, at + ROTATION_START))).toEqual(Array.from(rest.subarray(0, ROTATION_START)));
  });

  it("answer a tail from the last source frame into the last target frame", async () => {
    const client = await scriptedStream(24000);
    await pushAll(client, new Float32Array(9600));
    await client.drainPose();
    const source = restProfileBody(5);
    const target = restProfileBody(13);
    setRotation(source, 4, LEFT_UPPER_ARM, new Quaternion().setFromAxisAngle({ x: 0, y: 0, z: 1 } as never, -1.2));
    target[12 * BODY_VALUES + 1] = 2;
    source[4 * BODY_VALUES + 1] = 1;
    const tail = await client.sourceTail(source, target);
    expect(tail.length).toBe(60 * BODY_VALUES);
    expect(armAngle(tail, 0)).toBeCloseTo(1.2, 5);
    expect(armAngle(tail, 59)).toBeCloseTo(0, 5);
    expect(tail[1]).toBeCloseTo(1, 6);
    expect(tail[59 * BODY_VALUES + 1]).toBeCloseTo(2, 6);
    expect(armAngle(tail, 30)).toBeCloseTo(1.2 * (29 / 59), 4);
  });

  it("hold pose answers until released, and answer held ones as cancelled once the stream is cancelled", async () => {
    const { port, client } = await scriptedPort(24000);
    const loud = new Float32Array(1024).fill(SCRIPTED_FULL_RMS);
    const pushes = () => client.pushPose(new Uint8Array(loud.slice().buffer));
    for (let i = 0; i < 9; i += 1) {
      await pushes();
    }
    port.holdPoses();
    let answered = false;
    const held = pushes().then((batch) => {
      answered = true;
      return batch;
    });
    await settle();
    expect(answered).toBe(false);
    expect(port.heldPoseCount).toBe(1);
    port.releasePoses();
    expect((await held).windows).toBe(1);
    expect(port.heldPoseCount).toBe(0);

    port.holdPoses();
    const cancelled = plainRejectionCode(pushes());
    await settle();
    await client.cancel();
    expect(await cancelled).toBe("animation_pcm_cancelled");
    expect(port.heldPoseCount).toBe(0);
  });
});
