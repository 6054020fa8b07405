// The composed release policy: the script hashes in the program's order, and the shell's
// directives with the server as the IPC origin.
import { createHash } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterEach, expect, it } from "vitest";
import { releasePolicy, scriptHashes } from "./policy";

let folder = "";
afterEach(() => {
  rmSync(folder, { recursive: true, force: true });
});

const hashOf = (text: string) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

it("hashes every script, ordered by file name without regard to case and then by path", () => {
  folder = mkdtempSync(join(tmpdir(), "policy-"));
  mkdirSync(join(folder, "assets", "sub"), { recursive: true });
  const files: Record<string, string> = {
    "assets/b.js": "b",
    "assets/A.js": "A",
    "assets/sub/a.js": "sub a",
    "assets/app.css": "css",
    "index.html": "<!doctype html>",
  };
  for (const [path, text] of Object.entries(files)) {
    writeFileSync(join(folder, path), text);
  }
  expect(scriptHashes(folder)).toEqual([hashOf("A"), hashOf("sub a"), hashOf("b")]);
  expect(releasePolicy(folder, "http://127.0.0.1:9")).toBe(
    `default-src 'self'; script-src 'self' ${hashOf("A")} ${hashOf("sub a")} ${hashOf("b")}; style-src 'self'; ` +
      "img-src 'self' data: blob:; font-src 'self'; connect-src blob: ipc: http://127.0.0.1:9; " +
      "object-src 'none'; base-uri 'self'; frame-src 'self'",
  );
});
