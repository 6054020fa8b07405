// Build of the embedded interface: plain hashed assets under /assets/, no source maps, nothing
// inline. Also the test projects:
//   unit       Node: module tests beside their modules, the test support's own tests, tests/
//   chromium   browser tests, run from Node with playwright-core driving Debian's Chromium; two
//              workers at most, so that a two-core machine copes
//   chromium-realtime
//              the browser tests that hold the page to the audio clock, one at a time: beside a
//              second page rendering the character on a two-core machine they miss it
//   agreement  comparisons with the built program, run by ctest with the program's paths
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Vitest's reporter groups failures with Map.groupBy and Object.groupBy, which Debian's Node 20
// lacks: without them a failing test crashes the reporter and its message is lost. This config is
// loaded in the runner's own process, so defining them here (only where missing) is enough.
if (typeof Map.groupBy !== "function") {
  Map.groupBy = (items, keyOf) => {
    const groups = new Map();
    let index = 0;
    for (const item of items) {
      const key = keyOf(item, index++);
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(item);
    }
    return groups;
  };
}
if (typeof Object.groupBy !== "function") {
  Object.groupBy = (items, keyOf) =>
    Object.assign(Object.create(null), Object.fromEntries(Map.groupBy(items, keyOf)));
}

const pageFolders = "{src,clients,conversation,shell,stage,worklets,test-support}";

// Browser tests whose pages must keep up with real time (late chunks fail an answer, a tone must
// reach the stage within its wait, the live motion must keep pace with the audio it follows, a
// preview frame older than 150 ms is dropped): they run in their own project, alone.
const realtimeBrowserTests = [
  "browser-tests/answer-playback.test.ts",
  "browser-tests/composer-look.test.ts",
  "browser-tests/conversation-paced.test.ts",
  "browser-tests/conversation-voice.test.ts",
  "browser-tests/live-motion.test.ts",
  "browser-tests/output-preview.test.ts",
  "browser-tests/stage-recorded-audio.test.ts",
  "browser-tests/stage-sources.test.ts",
  "browser-tests/mic/tone.test.ts",
];

// The service's origin, which the page's sign-in routes are built on: the client's build passes its
// option VELTARO_SERVICE_ORIGIN; a build without it gets the client's default (a test compares the
// two defaults). Route URLs are compared as text, so the origin must already be in URL normal form.
const DEFAULT_SERVICE_ORIGIN = "https://127.0.0.1:8443";

/** The page's build-time constants, for this build and the test harness page's. */
export function pageDefines(env = process.env) {
  const origin = env.VELTARO_SERVICE_ORIGIN || DEFAULT_SERVICE_ORIGIN;
  let parsed;
  try {
    parsed = new URL(origin);
  } catch {
    parsed = undefined;
  }
  if (parsed?.protocol !== "https:" || parsed.origin !== origin) {
    throw new Error(
      `VELTARO_SERVICE_ORIGIN must be an https origin in URL normal form (lower-case host, no ` +
        `default port, no path, no trailing slash), not "${origin}"`,
    );
  }
  return { __VELTARO_SERVICE_ORIGIN__: JSON.stringify(origin) };
}

export default defineConfig({
  plugins: [react(), tailwindcss()],
  define: pageDefines(),
  base: "/",
  build: {
    assetsDir: "assets",
    sourcemap: false,
    // Every script must come from a file: the pages' policy allows no inline script.
    assetsInlineLimit: 0,
    reportCompressedSize: false,
    rolldownOptions: {
      // The entry chunk and its stylesheet are named "main", as the page refers to them.
      input: { main: "index.html" },
    },
  },
  test: {
    // Screenshots that browser tests attach for a person to look at (git-ignored).
    attachmentsDir: "test-results/attachments",
    projects: [
      {
        extends: true,
        test: {
          name: "unit",
          environment: "node",
          include: ["tests/**/*.test.{js,ts}", `${pageFolders}/**/*.test.{ts,tsx}`],
          globalSetup: ["test-support/generated-vrm-setup.ts"],
          exclude: ["**/node_modules/**", "**/dist/**", "**/*.agreement.test.ts"],
          // The browser benchmarks are the chromium project's.
          benchmark: { exclude: ["**/node_modules/**", "**/dist/**", "browser-tests/**"] },
          // Hang guards, not Vitest's 5 s: some tests do seconds of pure computation on two loaded
          // cores, and a wait's own 20 s patience should end a hang with its own message.
          testTimeout: 60_000,
          hookTimeout: 120_000,
        },
      },
      {
        extends: true,
        test: {
          name: "chromium",
          environment: "node",
          include: ["browser-tests/**/*.test.ts"],
          exclude: ["**/node_modules/**", ...realtimeBrowserTests],
          globalSetup: ["test-support/chromium-setup.ts"],
          // Its benchmarks (./dev bench) drive the page the browser tests use.
          benchmark: { include: ["browser-tests/**/*.bench.ts"] },
          maxWorkers: 2,
          // Hang guards: a test that takes half a minute on two loaded cores stays far below them.
          testTimeout: 120_000,
          hookTimeout: 120_000,
        },
      },
      {
        extends: true,
        test: {
          name: "chromium-realtime",
          environment: "node",
          include: realtimeBrowserTests,
          globalSetup: ["test-support/chromium-setup.ts"],
          benchmark: { include: [] },
          maxWorkers: 1,
          testTimeout: 120_000,
          hookTimeout: 120_000,
        },
      },
      {
        extends: true,
        test: {
          name: "agreement",
          environment: "node",
          include: ["**/*.agreement.test.ts"],
          exclude: ["**/node_modules/**"],
          benchmark: { include: [] },
          testTimeout: 120_000,
        },
      },
    ],
  },
});
