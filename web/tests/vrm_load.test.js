// The generated placeholder characters of the avatar pack load with three.js's glTF loader and
// the VRM plug-in in its default settings, as the page loads them; the generator is run here.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { afterAll, describe, expect, it } from "vitest";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import { VRMLoaderPlugin } from "@pixiv/three-vrm";

const generator = fileURLToPath(new URL("../../tools/avatar_pack/make_test_vrm.py", import.meta.url));
const folders = [];

// Runs the generator into a fresh folder; answers that folder.
function generate(...options) {
  const out = mkdtempSync(join(tmpdir(), "vrm-load-"));
  folders.push(out);
  const run = spawnSync("/usr/bin/python3", ["-B", generator, "--out", out, ...options], {
    encoding: "utf8",
  });
  expect(run.status, run.stderr).toBe(0);
  return out;
}

function read(folder, name) {
  const bytes = readFileSync(join(folder, name));
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}

// The parsed VRM, or the parser's failure.
function parseVrm(buffer) {
  const loader = new GLTFLoader();
  loader.register((parser) => new VRMLoaderPlugin(parser));
  return new Promise((resolve, reject) => {
    loader.parse(buffer, "", (gltf) => resolve(gltf.userData.vrm), reject);
  });
}

afterAll(() => {
  for (const folder of folders) {
    rmSync(folder, { recursive: true, force: true });
  }
});

describe("generated VRM humanoids", () => {
  const folder = generate();

  it.each([
    ["veltaro-basic.vrm", "1"],
    ["veltaro-basic-v0.vrm", "0"],
  ])("%s parses as a VRM of meta version %s with hips and head", async (name, metaVersion) => {
    const vrm = await parseVrm(read(folder, name));
    expect(vrm).toBeDefined();
    expect(vrm.meta.metaVersion).toBe(metaVersion);
    expect(vrm.humanoid.getRawBoneNode("hips")?.name).toBe("Hips");
    expect(vrm.humanoid.getRawBoneNode("head")?.name).toBe("Head");
  });

  it("refuses a VRM 1.0 file with another licence URL", async () => {
    const other = generate("--license-url", "https://example.invalid/licence");
    await expect(parseVrm(read(other, "veltaro-basic.vrm"))).rejects.toThrow();
  });

  it("writes identical bytes when run again", () => {
    const again = generate();
    for (const name of ["veltaro-basic.vrm", "veltaro-basic-v0.vrm"]) {
      expect(Buffer.from(read(again, name)).equals(Buffer.from(read(folder, name)))).toBe(true);
    }
  });
});
