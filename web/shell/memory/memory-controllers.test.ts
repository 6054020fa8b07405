// The three memory controllers over the page's own transport to the double's memory service:
// writes and wipes that keep their request across a lost answer, a wipe resumed from another
// window's, imports that stop at their first failure, and staleness and disposal.
import { describe, expect, it, vi } from "vitest";
import { deferred, settle } from "../../test-support/deferred";
import { signedInMemoryService } from "../../test-support/memory-service";
import { DOUBLE_AGENT, type MemoryDebugService } from "../../test-support/native-double";
import type { MemoryController, OperationState } from "./memory-controller";
import { MemoryContextController } from "./memory-context-controller";
import { MemoryImportController } from "./memory-import-controller";
import { MemoryWipeController } from "./memory-wipe-controller";

const BASE = `/api/agents/${DOUBLE_AGENT}/memory-debug`;
const WIPE_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";

async function setup() {
  const { memory, services, signIn } = await signedInMemoryService();
  const ports = { transport: services.transport, getEpoch: services.authEpoch };
  const stop = vi.fn(async () => undefined);
  return { memory, ports, signIn, stop, application: { stopForMemoryWipe: stop } };
}

/** Every state `controller` publishes from now on. */
function published<State extends OperationState>(controller: MemoryController<State>): State[] {
  const states: State[] = [];
  controller.subscribe((state) => states.push(state));
  return states;
}

const failure = (promise: Promise<unknown>) =>
  promise.then(
    () => "resolved",
    (error: Error) => error.message,
  );

const conversationLine = (content: string) =>
  JSON.stringify({ messages: [{ role: "user", content }, { role: "assistant", content: `回答：${content}` }] });

describe("MemoryContextController", () => {
  it("reads the context of the current epoch, resolving agent and epoch once", async () => {
    const { memory, ports } = await setup();
    memory.epoch = 7;
    const controller = new MemoryContextController(ports);
    await controller.load();
    expect(controller.snapshot()).toMatchObject({ busy: false, error: null, context: { enabled: true, items: [] } });
    memory.enabled = false;
    await controller.load();
    expect(controller.snapshot().context).toMatchObject({ enabled: false, items: [] });
    expect(memory.requests.map((r) => `${r.method} ${r.path}`)).toEqual([
      `GET ${BASE}/wipe`,
      `GET ${BASE}/epochs/7`,
      `GET ${BASE}/epochs/7`,
    ]);
  });

  it.each([
    ["a running wipe", (memory: MemoryDebugService) => memory.startWipe(WIPE_ID), "memory_wipe_in_progress"],
    ["a refused context", (memory: MemoryDebugService) => memory.next({ route: "context", refusal: "api_not_found" }), "api_not_found"],
    [
      "a context of no known character",
      (memory: MemoryDebugService) => memory.next({ route: "context", rewrite: (reply) => ({ ...reply, characterId: "x" }) }),
      "character_memory_invalid",
    ],
    [
      "a status of a malformed shape",
      (memory: MemoryDebugService) => memory.next({ route: "status", rewrite: (reply) => ({ ...reply, extra: 1 }) }),
      "memory_wipe_invalid",
    ],
  ])("publishes the error of %s", async (_name, arrange, code) => {
    const { memory, ports } = await setup();
    arrange(memory);
    const controller = new MemoryContextController(ports);
    await controller.load();
    expect(controller.snapshot()).toMatchObject({ busy: false, context: null, error: code });
  });

  it("refuses invalid text before any request", async () => {
    const { memory, ports } = await setup();
    const controller = new MemoryContextController(ports);
    await controller.submit(" \n ");
    await controller.submit("记".repeat(2001));
    expect(controller.snapshot()).toMatchObject({ error: "character_memory_invalid", uncertain: false, receipt: null });
    expect(memory.requests).toEqual([]);
  });

  it("keeps a write whose answer was lost, retries it with the same request and checks it", async () => {
    const { memory, ports } = await setup();
    const controller = new MemoryContextController(ports);
    memory.next({ route: "write", lost: "api_timeout" });
    await controller.submit("  我喜欢喝无糖茉莉花茶。 ");
    expect(controller.snapshot()).toMatchObject({ busy: false, error: "api_timeout", uncertain: true, receipt: null });
    controller.newDraft();
    await controller.submit("另一段文字");
    expect(controller.snapshot()).toMatchObject({ error: null, uncertain: false, receipt: { state: "queued" } });

    const writes = memory.requests.filter((r) => r.method === "POST");
    expect(writes).toHaveLength(2);
    expect(writes[1]!.body).toEqual(writes[0]!.body);
    expect(writes[0]!.body).toMatchObject({ text: "我喜欢喝无糖茉莉花茶。" });
    const requestId = (writes[0]!.body as { requestId: string }).requestId;
    expect(controller.snapshot().receipt?.requestId).toBe(requestId);

    controller.newDraft(); // queued: the outcome is still open
    await controller.check();
    expect(controller.snapshot().receipt).toMatchObject({ requestId, state: "completed" });
    await controller.load();
    expect(controller.snapshot().context?.items).toEqual(["我喜欢喝无糖茉莉花茶。"]);

    controller.newDraft();
    expect(controller.snapshot()).toMatchObject({ receipt: null, error: null });
    await controller.submit("第二条");
    const next = memory.requests.filter((r) => r.method === "POST").at(-1)!.body as { requestId: string };
    expect(next.requestId).not.toBe(requestId);
  });

  it("refuses a receipt for another request, leaving the outcome uncertain", async () => {
    const { memory, ports } = await setup();
    const controller = new MemoryContextController(ports);
    memory.next({ route: "write", rewrite: (reply) => ({ ...reply, requestId: WIPE_ID }) });
    await controller.submit("一条记忆");
    expect(controller.snapshot()).toMatchObject({ error: "character_memory_invalid", uncertain: true, receipt: null });
  });
});

describe("MemoryWipeController", () => {
  it("wipes over successive sends of one request, stopping the conversation before each", async () => {
    const { memory, ports, application, stop } = await setup();
    memory.epoch = 4;
    const controller = new MemoryWipeController({ ...ports, application });
    const postsAtStop: number[] = [];
    stop.mockImplementation(async () => {
      postsAtStop.push(memory.requests.filter((r) => r.method === "POST").length);
    });
    await controller.load();
    expect(controller.snapshot()).toMatchObject({ status: { state: "active", memoryEpoch: 4 }, pending: false });

    const states = published(controller);
    await controller.advance();
    expect(states[0]).toMatchObject({ busy: true, pending: false });
    expect(states.some((state) => state.busy && state.pending)).toBe(true);
    expect(controller.snapshot()).toMatchObject({ busy: false, pending: true, receipt: { state: "pending", phase: "scanning" } });
    await controller.advance();
    expect(controller.snapshot().receipt).toMatchObject({ state: "pending", phase: "closing" });
    await controller.advance();
    expect(controller.snapshot()).toMatchObject({
      busy: false,
      pending: false,
      error: null,
      receipt: { state: "completed", memoryEpoch: 5 },
      status: { schemaVersion: 1, characterId: "ivra", memoryEpoch: 5, state: "active", requestId: null },
    });
    expect(postsAtStop).toEqual([0, 1, 2]);
    const bodies = memory.requests.filter((r) => r.method === "POST").map((r) => r.body);
    expect(new Set(bodies.map((body) => JSON.stringify(body))).size).toBe(1);
    expect(bodies[0]).toMatchObject({ schemaVersion: 1, expectedEpoch: 4, confirm: "clear-current-character" });

    // A new wipe is a new request for the new epoch.
    await controller.advance();
    const last = memory.requests.at(-1)!.body as { requestId: string; expectedEpoch: number };
    expect(last.expectedEpoch).toBe(5);
    expect(last.requestId).not.toBe((bodies[0] as { requestId: string }).requestId);
  });

  it("continues a wipe the status reports as running with its own request", async () => {
    const { memory, ports, application, stop } = await setup();
    memory.epoch = 9;
    memory.startWipe(WIPE_ID);
    const controller = new MemoryWipeController({ ...ports, application });
    await controller.load();
    expect(controller.snapshot()).toMatchObject({ pending: true, status: { state: "wiping", requestId: WIPE_ID } });
    await controller.advance();
    await controller.advance();
    expect(stop).toHaveBeenCalledTimes(2);
    expect(controller.snapshot()).toMatchObject({ pending: false, receipt: { state: "completed", memoryEpoch: 10 } });
    expect(memory.requests.filter((r) => r.method === "POST").map((r) => r.body)).toEqual([
      { schemaVersion: 1, requestId: WIPE_ID, expectedEpoch: 9, confirm: "clear-current-character" },
      { schemaVersion: 1, requestId: WIPE_ID, expectedEpoch: 9, confirm: "clear-current-character" },
    ]);
  });

  it.each([
    ["a completed receipt of an epoch other than the next", { memoryEpoch: 7, removedMemories: 0, state: "completed" }],
    ["a receipt for another request", { requestId: "7c9e6679-7425-40de-944b-e07fc1f90ae7" }],
    ["a pending receipt with an extra key", { removedMemories: 0 }],
  ])("refuses %s and keeps the request", async (_name, change) => {
    const { memory, ports, application } = await setup();
    const controller = new MemoryWipeController({ ...ports, application });
    await controller.load();
    memory.next({ route: "wipe", rewrite: (reply) => ({ ...reply, ...change }) });
    await controller.advance();
    expect(controller.snapshot()).toMatchObject({ busy: false, pending: true, error: "memory_wipe_invalid", receipt: null });
    await controller.advance();
    const [first, second] = memory.requests.filter((r) => r.method === "POST");
    expect(second!.body).toEqual(first!.body);
  });

  it("sends nothing when the conversation could not be stopped", async () => {
    const { memory, ports, application, stop } = await setup();
    const controller = new MemoryWipeController({ ...ports, application });
    await controller.load();
    stop.mockRejectedValueOnce(new Error("direct_cleanup_unconfirmed"));
    await controller.advance();
    expect(controller.snapshot()).toMatchObject({ busy: false, pending: true, error: "direct_cleanup_unconfirmed" });
    expect(memory.requests.filter((r) => r.method === "POST")).toEqual([]);
  });
});

describe("MemoryImportController", () => {
  it("previews rows with content ids and imports them all, the double deriving the same ids", async () => {
    const { memory, ports } = await setup();
    memory.firstState = "completed";
    const controller = new MemoryImportController(ports);
    await controller.preview([conversationLine("一"), "", conversationLine("二")].join("\r\n"));
    expect(controller.snapshot().rows.map((row) => [row.line, row.state])).toEqual([[1, "draft"], [3, "draft"]]);
    await controller.run();
    const { rows, error } = controller.snapshot();
    expect(error).toBeNull();
    expect(rows.map((row) => row.state)).toEqual(["completed", "completed"]);
    expect([...memory.imports.keys()]).toEqual(rows.map((row) => row.requestId));
  });

  it("stops at its first failure with that row uncertain, retries it with the same id and completes queued rows by checking", async () => {
    const { memory, ports } = await setup();
    const controller = new MemoryImportController(ports);
    await controller.preview(["一", "二", "三"].map(conversationLine).join("\n"));
    memory.next({ route: "import" }).next({ route: "import", lost: "api_timeout" });
    await controller.run();
    expect(controller.snapshot()).toMatchObject({ busy: false, error: "memory_import_request_failed" });
    expect(controller.snapshot().rows.map((row) => row.state)).toEqual(["queued", "uncertain", "draft"]);
    expect(memory.requests.filter((r) => r.method === "POST")).toHaveLength(2);

    await controller.run(true); // draft rows are not asked after
    expect(controller.snapshot().rows.map((row) => row.state)).toEqual(["completed", "completed", "draft"]);

    await controller.run();
    expect(controller.snapshot()).toMatchObject({ error: null });
    expect(controller.snapshot().rows.map((row) => row.state)).toEqual(["completed", "completed", "queued"]);
    expect(memory.imports.size).toBe(3);
    const posts = memory.requests.filter((r) => r.method === "POST");
    expect(posts).toHaveLength(3);
    expect(memory.requests.filter((r) => r.path === `${BASE}/wipe`)).toHaveLength(1);
  });

  it("stops with the receipt fault when the service names another request", async () => {
    const { memory, ports } = await setup();
    const controller = new MemoryImportController(ports);
    await controller.preview(conversationLine("一"));
    memory.next({ route: "import", rewrite: (reply) => ({ ...reply, requestId: WIPE_ID }) });
    await controller.run();
    expect(controller.snapshot()).toMatchObject({ error: "memory_import_request_failed", rows: [{ state: "uncertain" }] });
  });

  it("blocks an import with error lines, and an invalid input leaves no rows", async () => {
    const { memory, ports } = await setup();
    const controller = new MemoryImportController(ports);
    await controller.preview(`${conversationLine("一")}\n{"messages":[]}`);
    expect(controller.snapshot()).toMatchObject({ errors: [2], error: null });
    await controller.run();
    expect(memory.requests).toEqual([]);
    await controller.preview(" \n ");
    expect(controller.snapshot()).toMatchObject({ rows: [], errors: [], error: "memory_import_invalid" });
  });

  it("keeps the epoch it resolved until the preview is cleared", async () => {
    const { memory, ports, application } = await setup();
    const controller = new MemoryImportController(ports);
    await controller.preview(conversationLine("一"));
    await controller.run();
    const wipe = new MemoryWipeController({ ...ports, application });
    await wipe.load();
    for (let send = 0; send < 3; send += 1) {
      await wipe.advance();
    }
    expect(memory.epoch).toBe(1);
    await controller.run(true);
    expect(controller.snapshot().error).toBe("memory_import_request_failed");

    controller.clearPreview();
    expect(controller.snapshot()).toMatchObject({ rows: [], errors: [], error: null });
    await controller.preview(conversationLine("一"));
    await controller.run();
    expect(controller.snapshot()).toMatchObject({ error: null, rows: [{ state: "queued" }] });
    expect(memory.requests.at(-1)!.path).toBe(`${BASE}/epochs/1/import`);
  });
});

describe("staleness and disposal", () => {
  it("stops a run whose sign-in changed mid-way with the stale code and publishes nothing more", async () => {
    const { memory, ports, signIn } = await setup();
    const controller = new MemoryImportController(ports);
    await controller.preview(["一", "二"].map(conversationLine).join("\n"));
    const held = deferred();
    memory.next({ route: "import", held: held.promise });
    const states = published(controller);
    const running = failure(controller.run());
    await settle();
    const seen = states.length;
    await signIn();
    held.resolve();
    expect(await running).toBe("memory_import_stale");
    expect(states).toHaveLength(seen);
    expect(controller.snapshot().rows.map((row) => row.state)).toEqual(["draft", "draft"]);
  });

  it("cancels a request under way on disposal, and drops what it answers", async () => {
    const { memory, ports } = await setup();
    const controller = new MemoryContextController(ports);
    memory.next({ route: "status", held: new Promise(() => undefined) });
    const states = published(controller);
    const loading = failure(controller.load());
    await settle();
    controller.dispose();
    expect(await loading).toBe("character_memory_stale");
    expect(states.map((state) => state.busy)).toEqual([true]);
  });

  it("is disposed one microtask after its last user released it, unless retained again", async () => {
    const { ports } = await setup();
    const controller = new MemoryContextController(ports);
    const states = published(controller);
    const releaseFirst = controller.retain();
    const releaseSecond = controller.retain();
    releaseFirst();
    releaseSecond();
    releaseSecond(); // a release counts once
    const releaseLast = controller.retain();
    await Promise.resolve();
    expect(await failure(controller.submit(" "))).toBe("resolved");
    expect(controller.snapshot().error).toBe("character_memory_invalid");

    releaseLast();
    // Still live in the same microtask, disposed before the refusal is taken.
    const refused = failure(controller.submit(" "));
    expect(states.at(-1)).toMatchObject({ busy: true });
    expect(await refused).toBe("character_memory_stale");
    expect(states.at(-1)).toMatchObject({ busy: true });
  });
});
