// The browser tests' page server sends the policy the program serves its page under, once the
// server's origin is replaced by the shell's. Run by ctest, which names the program's printer and
// the built folder the program packed.
import { execFileSync } from "node:child_process";
import { afterAll, expect, it } from "vitest";
import { APP_ORIGIN, serveFolder, type StaticServer } from "./browser";

const printer = process.env.VELTARO_PAGE_FACTS ?? "";
const dist = process.env.VELTARO_WEB_DIST ?? "";
let server: StaticServer | undefined;

afterAll(async () => {
  await server?.close();
});

it("sends the program's page policy, with its own origin as the IPC origin", async () => {
  expect(printer, "VELTARO_PAGE_FACTS: the path of dravik_page_facts").not.toBe("");
  expect(dist, "VELTARO_WEB_DIST: the built interface the program packs").not.toBe("");
  const served = execFileSync(printer, ["policy"], { encoding: "utf8" }).trim();

  server = await serveFolder(dist);
  const response = await fetch(server.origin + "/");
  expect(response.status).toBe(200);
  const header = response.headers.get("content-security-policy") ?? "";
  expect(header).toContain(`connect-src blob: ipc: ${server.origin};`);
  expect(header.split(server.origin).join(APP_ORIGIN)).toBe(served);
});
