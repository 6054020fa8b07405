// The motion fixtures the page plays on the reference character carry the recorded profile, so the
// replay driver takes them: the recorded history the fixture tool makes (whose child offsets the
// worker copies into every frame of a stream started from it), and, when ctest names the build's
// folder (web_native_formats), the recorded history and the recorded replay the build laid out.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { HISTORY_SOURCE_VALUES, readReplay } from "../../clients/animation/formats";
import { loadReference } from "../../test-support/reference-model";
import { syntheticBody } from "../skeleton/pose-frames";
import type { LoadedVrm } from "../vrm/load-vrm";
import { PINNED_REFERENCE_DIGEST } from "./pinned-digest";
import { createReplayDriver, type ReplayDriver } from "./replay-driver";

const TOOLS = fileURLToPath(new URL("../../../tools/fixtures", import.meta.url));
const fixtures = process.env.VELTARO_CLIENT_FIXTURES ?? "";

const floats = (bytes: Buffer) => new Float32Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));

/** What the fixture tool writes as the recorded history, made afresh. */
function toolHistory(): Float32Array {
  const run = spawnSync(
    "/usr/bin/python3",
    ["-B", "-c", "import sys, make_recorded_fixtures as m; sys.stdout.buffer.write(m.make_history())"],
    { cwd: TOOLS, timeout: 60_000 },
  );
  expect(run.status, String(run.stderr)).toBe(0);
  return floats(run.stdout);
}

let model: LoadedVrm;
let driver: ReplayDriver;
beforeAll(async () => {
  model = await loadReference();
  driver = createReplayDriver({
    rig: { scene: model.vrm.scene, humanoid: model.vrm.humanoid },
    vrmHash: PINNED_REFERENCE_DIGEST,
    body: syntheticBody(),
  });
});
afterAll(() => {
  driver.dispose();
  model.dispose();
});

/** The driver takes `body` and poses every one of its frames. */
function plays(body: Float32Array): void {
  driver.replaceBody(body);
  driver.activate();
  for (let frame = 0; frame < driver.frameCount; frame += 1) {
    driver.seek(frame);
  }
  driver.deactivate();
}

describe("the recorded history the fixture tool makes", () => {
  it("holds five body frames of the recorded profile", () => {
    const history = toolHistory().subarray(0, HISTORY_SOURCE_VALUES);
    plays(history);
    expect(driver.frameCount).toBe(5);
  });
});

describe.runIf(fixtures !== "")("the fixtures the build laid out", () => {
  it("has a recorded history and a recorded replay the reference character plays", () => {
    const history = floats(readFileSync(join(fixtures, "recorded-audio", "initial-history.f32le")));
    plays(history.subarray(0, HISTORY_SOURCE_VALUES));
    const bytes = readFileSync(join(fixtures, "recorded-replay", "body-face-v1.bin"));
    const replay = readReplay(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    expect(replay?.frames).toBeGreaterThan(0);
    plays(replay!.body);
    expect(driver.frameCount).toBe(replay!.frames);
  });
});
