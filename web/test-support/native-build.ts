// What the native build answers, for tests that compare the page's readers (and the native
// double) with it: a command run by the client's test program in a resource folder of its own.
import { execFileSync } from "node:child_process";
import { copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { expect } from "vitest";

/** A file's bytes as the page receives a binary answer. */
export function answerOf(path: string): ArrayBuffer {
  const bytes = readFileSync(path);
  return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length);
}

/** The binary answer of `command` (no arguments) from `program` (dravik_invoke), run from a
 *  folder of its own (a hard link, as the client looks up its own program's folder) that holds
 *  `files`: paths below the build's `fixtures` folder, copied to the same place below its own. */
export function nativeAnswer(
  program: string,
  fixtures: string,
  command: string,
  files: readonly string[],
): ArrayBuffer {
  const dir = mkdtempSync(join(dirname(program), "web-native-"));
  try {
    const own = join(dir, "dravik_invoke");
    try {
      linkSync(program, own);
    } catch {
      copyFileSync(program, own);
    }
    for (const file of files) {
      mkdirSync(dirname(join(dir, "fixtures", file)), { recursive: true });
      copyFileSync(join(fixtures, file), join(dir, "fixtures", file));
    }
    const out = join(dir, "answer");
    const line = execFileSync(own, ["--window", "main", "--out", out, command], {
      encoding: "utf8",
      env: { ...process.env, XDG_DATA_HOME: join(dir, "data") },
      timeout: 120_000,
    });
    const answer = answerOf(out);
    expect(line.trim()).toBe(`resolved bytes: ${answer.byteLength}`);
    return answer;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
