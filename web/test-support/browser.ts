// Browser tests' ground: Debian's Chromium driven by playwright-core, a local server that serves a
// built folder under the release content-security policy, the shell's own page script injected
// with the server as its origin, the native double answering command calls, and a test failure for
// every policy violation.
import { readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join, resolve, sep } from "node:path";
import { chromium, type Browser, type Page } from "playwright-core";
import { afterAll, beforeAll, expect, onTestFinished } from "vitest";
import { HARNESS_DIST, WEB_DIR } from "./builds";
import { attachPage } from "./browser-windows";
import { routeToDouble, type NativeDouble } from "./native-double";
import { releasePolicy } from "./policy";

export const CHROMIUM = "/usr/bin/chromium";
export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
] as const;

// ---- the static server ----

export interface StaticServer {
  /** "http://127.0.0.1:<port>": the pages' origin, which also stands for the shell's IPC origin. */
  readonly origin: string;
  /** The policy every page is served under. */
  readonly policy: string;
  close(): Promise<void>;
}

const CONTENT_TYPES: Readonly<Record<string, string>> = {
  ".js": "text/javascript",
  ".css": "text/css",
  ".html": "text/html",
};

/** Serves `folder` on 127.0.0.1 (a free port). "/" is "/index.html"; a page carries the release
 *  policy; anything outside the folder, or missing, is 404. */
export async function serveFolder(folder: string): Promise<StaticServer> {
  const root = resolve(folder);
  let policy = "";
  const server: Server = createServer((request, response) => {
    const path = decodeURIComponent(new URL(request.url ?? "/", "http://host").pathname);
    const file = resolve(root, "." + (path.endsWith("/") ? path + "index.html" : path));
    let body: Buffer | undefined;
    if (request.method === "GET" && file.startsWith(root + sep)) {
      try {
        body = readFileSync(file);
      } catch {
        body = undefined;
      }
    }
    if (body === undefined) {
      response.writeHead(404, { "Cache-Control": "no-store" }).end();
      return;
    }
    const type = CONTENT_TYPES[extname(file).toLowerCase()] ?? "application/octet-stream";
    const headers: Record<string, string> = { "Content-Type": type, "Cache-Control": "no-store" };
    if (type === "text/html") {
      headers["Content-Security-Policy"] = policy;
    }
    response.writeHead(200, headers).end(body);
  });
  await new Promise<void>((done, fail) => {
    server.once("error", fail);
    server.listen(0, "127.0.0.1", done);
  });
  const address = server.address();
  if (address === null || typeof address === "string") {
    throw new Error("the page server has no port");
  }
  const origin = `http://127.0.0.1:${address.port}`;
  policy = releasePolicy(folder, origin);
  return {
    origin,
    policy,
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}

// ---- the shell's page script ----

const PAGE_SCRIPT = join(WEB_DIR, "..", "platform", "shell", "src", "page_bridge.js");
/** The shell's application origin, which is also its IPC origin. */
export const APP_ORIGIN = "veltaro://app";
const APP_ORIGIN_LITERAL = JSON.stringify(APP_ORIGIN);

const SHELL_MARKER = 'Object.defineProperty(window, "__VELTARO_SHELL__", { ...fixed, value: true });';

/** The shell's page script with `origin` in place of the application origin, which it must name
 *  exactly once; without `marker` the script leaves the shell marker out. */
export function pageScriptFor(origin: string, marker = true): string {
  let script = readFileSync(PAGE_SCRIPT, "utf8");
  if (!marker) {
    if (script.split(SHELL_MARKER).length !== 2) {
      throw new Error(`${PAGE_SCRIPT} must set the shell marker exactly once as ${SHELL_MARKER}`);
    }
    script = script.replace(SHELL_MARKER, "");
  }
  const parts = script.split(APP_ORIGIN_LITERAL);
  if (parts.length !== 2) {
    throw new Error(
      `${PAGE_SCRIPT} must name ${APP_ORIGIN_LITERAL} exactly once, not ${parts.length - 1} times`,
    );
  }
  return parts.join(JSON.stringify(origin));
}

// ---- pages ----

export interface Violation {
  readonly directive: string;
  readonly blocked: string;
  readonly source: string;
}

// Runs before the page's own scripts in every document: reports each policy violation to the test.
const VIOLATION_RECORDER = `document.addEventListener("securitypolicyviolation", (e) => {
  window.__veltaroViolation({ directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile });
}, true);`;

export interface OpenOptions {
  /** Answers the page's command calls. */
  readonly double: NativeDouble;
  /** The window the page stands for ("main" unless the test says otherwise). */
  readonly label?: string;
  /** Whether the shell's page script is injected (default true). */
  readonly shellScript?: boolean;
  /** Whether that script sets the shell marker (default true). */
  readonly shellMarker?: boolean;
  /** The built folder to serve (default the harness page). */
  readonly folder?: string;
  /** The path to open, hash included (default "/"). */
  readonly path?: string;
}

export interface OpenedPage {
  readonly page: Page;
  readonly origin: string;
  /** Every violation so far; the test fails at its end unless this is empty. */
  readonly violations: Violation[];
  /** Opens another page in the same browser context, standing for the window labelled `label`. */
  openWindow(label: string, path: string): Promise<Page>;
}

export interface ChromiumSuite {
  /** Opens a page in a fresh browser context; it is closed when the test finishes. */
  open(options: OpenOptions): Promise<OpenedPage>;
}

/** Chromium for the test file, launched before its tests with the common flags and `extraFlags`
 *  (fake media devices, for instance), closed after them. */
export function useChromium(extraFlags: readonly string[] = []): ChromiumSuite {
  let browser: Browser | undefined;
  const servers = new Map<string, Promise<StaticServer>>();

  beforeAll(async () => {
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [...CHROMIUM_FLAGS, ...extraFlags],
    });
  });
  afterAll(async () => {
    await browser?.close();
    for (const server of servers.values()) {
      await (await server).close();
    }
  });

  return {
    async open(options) {
      if (browser === undefined) {
        throw new Error("Chromium is not running: open pages inside tests");
      }
      const folder = options.folder ?? HARNESS_DIST;
      let serving = servers.get(folder);
      if (serving === undefined) {
        serving = serveFolder(folder);
        servers.set(folder, serving);
      }
      const server = await serving;
      const context = await browser.newContext();
      const violations: Violation[] = [];
      await context.exposeFunction("__veltaroViolation", (v: Violation) => {
        violations.push(v);
      });
      await context.addInitScript({ content: VIOLATION_RECORDER });
      if (options.shellScript ?? true) {
        await context.addInitScript({ content: pageScriptFor(server.origin, options.shellMarker ?? true) });
      }
      // A page of the context standing for the window labelled `label`: its calls and its events.
      const windowPage = async (label: string) => {
        const made = await context.newPage();
        await routeToDouble(made, options.double, server.origin, label);
        attachPage(options.double.windowEvents, label, made);
        return made;
      };
      const openWindow = async (label: string, path: string) => {
        const opened = await windowPage(label);
        await opened.goto(server.origin + path);
        return opened;
      };
      const page = await windowPage(options.label ?? "main");
      onTestFinished(async () => {
        // A violation is reported by an event task; let the page run one more before looking.
        await page
          .evaluate(() => new Promise((done) => setTimeout(done, 0)))
          .catch(() => undefined);
        await context.close();
        expect(violations, "content-security policy violations").toEqual([]);
      });
      await page.goto(server.origin + (options.path ?? "/"));
      return { page, origin: server.origin, violations, openWindow };
    },
  };
}
