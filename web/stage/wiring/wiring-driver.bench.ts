// The cost of one wiring seek, which the stage pays once per displayed frame: on the reference
// stand-in (raw bones, 22 driven) and on the basic VRM 1.0 humanoid (normalised bones, 17 driven),
// over the synthetic body's 60 frames.
import { test } from "vitest";
import { syntheticBody } from "../skeleton/pose-frames";
import type { LoadedVrm } from "../vrm/load-vrm";
import { loadGenerated } from "./test-rigs";
import { createWiringDriver } from "./wiring-driver";

async function load(file: string, autoUpdate: boolean): Promise<LoadedVrm> {
  const loaded = await loadGenerated(file);
  loaded.vrm.humanoid.autoUpdateHumanBones = autoUpdate;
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
