// Runs the build's VRM generators into scratch folders and parses their files as the page does:
// three.js's glTF loader with the VRM plug-in in its default settings.
import { spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { expect } from "vitest";
import { GLTFLoader } from "three/examples/jsm/loaders/GLTFLoader.js";
import { VRMLoaderPlugin } from "@pixiv/three-vrm";

const folders = [];

// Runs tools/avatar_pack/<script> into a fresh folder and answers that folder.
export function generate(script, ...options) {
  const path = fileURLToPath(new URL(`../../tools/avatar_pack/${script}`, import.meta.url));
  const out = mkdtempSync(join(tmpdir(), "vrm-load-"));
  folders.push(out);
  const run = spawnSync("/usr/bin/python3", ["-B", path, "--out", out, ...options], {
    encoding: "utf8",
  });
  expect(run.status, run.stderr).toBe(0);
  return out;
}

export function removeGenerated() {
  for (const folder of folders.splice(0)) {
    rmSync(folder, { recursive: true, force: true });
  }
}

export function readBytes(folder, name) {
  const bytes = readFileSync(join(folder, name));
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}

// The parsed glTF (its VRM in userData.vrm), or the parser's failure.
export function parseVrm(buffer) {
  const loader = new GLTFLoader();
  loader.register((parser) => new VRMLoaderPlugin(parser));
  return new Promise((resolve, reject) => {
    loader.parse(buffer, "", resolve, reject);
  });
}
