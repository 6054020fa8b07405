// The release content-security policy, composed for a built folder as the shell composes it for
// its pages: the browser tests serve their pages under it. A test compares it with what the
// program itself serves, so the two cannot drift apart.
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { basename, join, relative } from "node:path";

/** Every file below `folder`, as paths relative to it with "/" separators. */
export function filesBelow(folder: string): string[] {
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => relative(folder, join(entry.parentPath, entry.name)).split("\\").join("/"));
}

/** The hash source of every ".js" file of the build, ordered by file name without regard to case
 *  (then by path), as the program lists its script hashes. */
export function scriptHashes(folder: string): string[] {
  const scripts = filesBelow(folder).filter((path) => path.toLowerCase().endsWith(".js"));
  const key = (path: string) => basename(path).toLowerCase();
  scripts.sort((a, b) =>
    key(a) === key(b) ? (a < b ? -1 : a > b ? 1 : 0) : key(a) < key(b) ? -1 : 1,
  );
  return scripts.map(
    (path) =>
      `'sha256-${createHash("sha256")
        .update(readFileSync(join(folder, path)))
        .digest("base64")}'`,
  );
}

/** The policy a page of `folder` is served under, with `ipcOrigin` as the shell's IPC origin. */
export function releasePolicy(folder: string, ipcOrigin: string): string {
  return [
    "default-src 'self'",
    ["script-src 'self'", ...scriptHashes(folder)].join(" "),
    "style-src 'self'",
    "img-src 'self' data: blob:",
    "font-src 'self'",
    `connect-src blob: ipc: ${ipcOrigin}`,
    "object-src 'none'",
    "base-uri 'self'",
    "frame-src 'self'",
  ].join("; ");
}
