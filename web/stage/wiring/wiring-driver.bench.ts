// The cost of one wiring seek, which the stage pays once per displayed frame: on the reference
// stand-in (raw bones, 22 driven) and on the basic VRM 1.0 humanoid (normalised bones, 17 driven),
// over the synthetic body's 60 frames.
import { createHash } from "node:crypto";
import { test } from "vitest";
import { generatedFile } from "../../test-support/generated-vrm";
import { syntheticBody } from "../skeleton/pose-frames";
import { loadVrm, type LoadedVrm } from "../vrm/load-vrm";
import { createWiringDriver } from "./wiring-driver";

async function load(file: string, autoUpdate: boolean): Promise<LoadedVrm> {
  const bytes = generatedFile(file);
  const vrmHash = createHash("sha256").update(new Uint8Array(bytes)).digest("hex");
  const loaded = await loadVrm(bytes, { schemaVersion: 1, profileId: "wiring", vrmHash, expectedMetaVersion: "1" });
  loaded.vrm.humanoid.autoUpdateHumanBones = autoUpdate;
  loaded.vrm.scene.updateMatrixWorld(true);
  return loaded;
}

test("wiring seek per frame", async ({ bench }) => {
  const body = syntheticBody(60);
  const standIn = await load("ivra.vrm", false);
  const basic = await load("veltaro-basic.vrm", true);
  const drivers = [standIn, basic].map((loaded) => createWiringDriver(loaded.vrm.humanoid, body, loaded.vrm.scene.matrixWorld));
  let frame = 0;
  const seek = (index: number) => () => {
    drivers[index]!.seek(frame);
    frame = (frame + 1) % 60;
  };
  await bench.compare(
    bench("the reference stand-in, raw bones", seek(0)),
    bench("the basic VRM 1.0 humanoid, normalised bones", seek(1)),
  );
  standIn.dispose();
  basic.dispose();
}, 120_000);
