// The built folders the browser tests serve: the product interface and the test-only harness page,
// each rebuilt by Vite when a page source is newer than its last build.
import { spawnSync } from "node:child_process";
import { existsSync, statSync, utimesSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { filesBelow } from "./policy";

export const WEB_DIR = fileURLToPath(new URL("..", import.meta.url));
export const PRODUCT_DIST = join(WEB_DIR, "dist");
export const HARNESS_DIR = join(WEB_DIR, "test-support", "harness");
export const HARNESS_DIST = join(HARNESS_DIR, "dist");

// What either build is made from: the page folders, the harness, the page shell and the build's
// own configuration and dependencies.
const SOURCE_FILES = [
  "index.html",
  "vite.config.js",
  "package-lock.json",
  "test-support/harness/vite.config.js",
];
const SOURCE_FOLDERS = [
  "src",
  "clients",
  "conversation",
  "shell",
  "stage",
  "worklets",
  "test-support/harness",
];
const STAMP = ".built";

function newestSource(): number {
  let newest = 0;
  const consider = (path: string) => {
    newest = Math.max(newest, statSync(path).mtimeMs);
  };
  for (const file of SOURCE_FILES) {
    consider(join(WEB_DIR, file));
  }
  for (const folder of SOURCE_FOLDERS) {
    const root = join(WEB_DIR, folder);
    if (existsSync(root)) {
      filesBelow(root)
        .filter((path) => !path.startsWith("dist/"))
        .forEach((path) => consider(join(root, path)));
    }
  }
  return newest;
}

function isFresh(dist: string): boolean {
  const stamp = join(dist, STAMP);
  return existsSync(stamp) && statSync(stamp).mtimeMs >= newestSource();
}

// Vite runs as its own process, as the program's build runs it, so that the test runner's
// environment (NODE_ENV=test among it) cannot change what is built.
function viteBuild(dist: string, configArgs: string[]): void {
  const vite = join(WEB_DIR, "node_modules", "vite", "bin", "vite.js");
  const started = new Date();
  const run = spawnSync(
    process.execPath,
    [
      vite,
      "build",
      "--configLoader",
      "native",
      ...configArgs,
      "--outDir",
      dist,
      "--emptyOutDir",
      "--logLevel",
      "warn",
    ],
    {
      cwd: WEB_DIR,
      env: { ...process.env, NODE_ENV: "production" },
      stdio: "inherit",
      timeout: 600_000,
    },
  );
  if (run.status !== 0) {
    throw new Error(
      `building ${dist} failed (${run.error?.message ?? `exit ${String(run.status)}`})`,
    );
  }
  // The stamp carries the build's start, so a source changed during the build still counts as newer.
  const stamp = join(dist, STAMP);
  writeFileSync(stamp, "");
  utimesSync(stamp, started, started);
}

/** Builds the product interface and the harness page where they are stale. */
export function buildStale(): void {
  if (!isFresh(PRODUCT_DIST)) {
    viteBuild(PRODUCT_DIST, []);
  }
  if (!isFresh(HARNESS_DIST)) {
    viteBuild(HARNESS_DIST, ["--config", join(HARNESS_DIR, "vite.config.js")]);
  }
}
