// The generated character models the page's tests load: the avatar pack's generators run into the
// git-ignored web/.generated/vrm/ once per test run (a Vitest global set-up), so the tests need no
// CMake build and see the same deterministic bytes the pack ships.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const WEB_DIR = fileURLToPath(new URL("..", import.meta.url));
const TOOLS_DIR = join(WEB_DIR, "..", "tools", "avatar_pack");
const GENERATED_VRM_DIR = join(WEB_DIR, ".generated", "vrm");

/** The generators and what each writes. */
const GENERATORS = [
  "make_test_vrm.py", // veltaro-basic.vrm, veltaro-basic-v0.vrm, veltaro-textured.vrm
  "make_reference_vrm.py", // ivra.vrm, ivra-twin.vrm, reference-vrm.json
] as const;

/** Runs every generator into GENERATED_VRM_DIR; files that would not change are left alone. */
export function generateVrmFiles(): void {
  for (const script of GENERATORS) {
    const run = spawnSync(
      "/usr/bin/python3",
      ["-B", join(TOOLS_DIR, script), "--out", GENERATED_VRM_DIR],
      { encoding: "utf8", timeout: 120_000 },
    );
    if (run.status !== 0) {
      throw new Error(
        `${script} failed (${run.error?.message ?? `exit ${String(run.status)}`}): ${run.stderr}`,
      );
    }
  }
}

/** A generated file's bytes in an ArrayBuffer of their own. */
export function generatedFile(name: string): ArrayBuffer {
  const bytes = readFileSync(join(GENERATED_VRM_DIR, name));
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
}
