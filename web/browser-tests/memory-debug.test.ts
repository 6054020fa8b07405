// The memory debug panel in Chromium: the developer window's character tab over the bridge to a
// signed-in main window, on a double whose capability record reports `characterMemoryDebug` (this
// build's never does) and whose service has the memory routes.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { openMainAndDeveloper, signInAs, type TwoWindows } from "../test-support/developer-page";
import { useChromium } from "../test-support/browser";
import { MemoryDebugService } from "../test-support/native-double";

const chromium = useChromium();
const WAIT = { timeout: 30_000 };

interface MemoryTools extends TwoWindows {
  readonly memory: MemoryDebugService;
  /** The panel, and its import and wipe sections. */
  readonly panel: Locator;
  readonly importing: Locator;
  readonly wiping: Locator;
}

async function openMemoryTools(): Promise<MemoryTools> {
  const windows = await openMainAndDeveloper(chromium, { capabilities: { characterMemoryDebug: true } });
  const memory = new MemoryDebugService(windows.direct.api);
  const panel = windows.developer.getByRole("region", { name: "当前角色长期记忆", exact: true });
  await panel.waitFor(WAIT);
  return {
    ...windows,
    memory,
    panel,
    importing: panel.getByRole("region", { name: "批量植入对话记忆", exact: true }),
    wiping: panel.getByRole("region", { name: "清空角色记忆", exact: true }),
  };
}

const button = (within: Locator, name: string) => within.getByRole("button", { name, exact: true });
const shows = (within: Locator, text: string) => within.getByText(text, { exact: true }).waitFor(WAIT);

const conversation = (question: string, answer: string) =>
  JSON.stringify({
    session_time: "2026-03-01T09:00:00+08:00",
    messages: [
      { role: "user", content: question, sent_at: "2026-03-01T09:00:05+08:00" },
      { role: "assistant", content: answer, received_at: "2026-03-01T09:00:06+08:00" },
    ],
  });
const TALKS = [conversation("你喜欢什么音乐？", "我喜欢摇滚乐。"), "", conversation("周末去哪里？", "去西湖边散步。")].join("\r\n");
const file = (name: string, bytes: Buffer | string) => ({
  name,
  mimeType: "application/x-ndjson",
  buffer: typeof bytes === "string" ? Buffer.from(bytes, "utf8") : bytes,
});

/** The row details of the import, one text per row. */
const rowDetails = (importing: Locator) => importing.locator("details li").allInnerTexts();

describe("the memory debug panel", () => {
  it("reads what the character recalls, plants a memory, and imports a chosen file's conversations", async () => {
    const { developer, memory, panel, importing } = await openMemoryTools();
    memory.writes.set("2b1f0a4e-8c3d-4f5a-9b6c-7d8e9f0a1b2c", { state: "completed", text: "喜欢茉莉花茶。" });
    memory.writes.set("3c2a1b5f-9d4e-4a6b-8c7d-8e9f0a1b2c3d", { state: "completed", text: "住在杭州。\n养了一只猫。" });

    await button(panel, "读取当前角色记忆").click();
    await shows(panel, "最新记忆（最多 20 条）");
    expect(await panel.locator("ol li").allInnerTexts()).toEqual(["住在杭州。\n养了一只猫。", "喜欢茉莉花茶。"]);

    const field = panel.getByLabel("植入记忆", { exact: true });
    await field.fill("  我喜欢喝无糖茉莉花茶。 ");
    await button(panel, "植入记忆").click();
    await shows(panel, "排队中，尚未确认写入");
    expect(await field.getAttribute("readonly")).not.toBeNull();
    await button(panel, "检查写入状态").click();
    await shows(panel, "已写入记忆库");
    expect([...memory.writes.values()].at(-1)).toEqual({ state: "completed", text: "我喜欢喝无糖茉莉花茶。" });
    await button(panel, "填写下一条").click();
    expect(await field.inputValue()).toBe("");

    // Neither a file over the limit nor one that is not UTF-8 is previewed.
    const chooser = importing.getByLabel("选择对话文件", { exact: true });
    for (const bad of [file("big.jsonl", "x".repeat(2_000_001)), file("latin.jsonl", Buffer.from([0x7b, 0xe9, 0x7d]))]) {
      await chooser.setInputFiles(bad);
      await shows(importing, "文件超限或不是有效 UTF-8。");
      await shows(importing, bad.name);
      expect(await importing.getByText("查看逐条详情").count()).toBe(0);
    }

    await developer.clock.install();
    await chooser.setInputFiles(file("talks.jsonl", TALKS));
    await shows(importing, "talks.jsonl");
    await shows(importing, "已准备好导入");
    expect(await importing.getByText("文件超限或不是有效 UTF-8。").count()).toBe(0);
    // A text field reports its line breaks as LF.
    expect(await importing.getByLabel("对话内容", { exact: true }).inputValue()).toBe(TALKS.replaceAll("\r\n", "\n"));
    await importing.getByText("查看逐条详情", { exact: true }).click();
    expect(await rowDetails(importing)).toEqual(["第 1 行 · 2 句 · 待导入", "第 3 行 · 2 句 · 待导入"]);

    await button(importing, "开始导入").click();
    await shows(importing, "2段正在后台处理，进度自动更新。");
    expect(await rowDetails(importing)).toEqual(["第 1 行 · 2 句 · 排队中", "第 3 行 · 2 句 · 排队中"]);
    expect(await button(importing, "重试未完成内容").isEnabled()).toBe(true);
    expect(memory.requests.filter((r) => r.path.includes("/import/requests/"))).toEqual([]);

    // The rows are checked once they have stood still for 5 s.
    await developer.clock.fastForward(5_000);
    await shows(importing, "导入完成");
    await shows(importing, "2 / 2 段");
    await shows(importing, "全部记忆已写入。");
    expect(await importing.getByRole("progressbar", { name: "记忆写入进度" }).evaluate((bar: HTMLProgressElement) => [bar.value, bar.max])).toEqual([2, 2]);
    expect([...memory.imports.values()].map((entry) => entry.state)).toEqual(["completed", "completed"]);
  }, 120_000);

  it("stops the main window's conversation before the wipe, continues the same wipe and starts afresh once it completed", async () => {
    const { direct, memory, panel, wiping } = await openMemoryTools();
    const field = panel.getByLabel("植入记忆", { exact: true });
    await field.fill("清空前写下的内容");

    await button(wiping, "准备清空角色记忆").click();
    await button(wiping, "清空当前角色全部记忆").click();
    const confirmation = wiping.getByRole("group", { name: "确认清空", exact: true });
    await shows(confirmation, "将停止当前收音和回复，关闭旧对话并清空记忆。确定继续吗？");
    await button(confirmation, "确认清空").click();
    await shows(wiping, "正在检查旧会话，请继续处理。");

    // The conversation was closed before the wipe was sent, and the other tools wait.
    const order = direct.api.requests.map((r) => `${r.method} ${r.path}`);
    const closed = order.findIndex((line) => line.endsWith(`/direct-sessions/${direct.session().sessionId}/close`));
    const wiped = order.findIndex((line) => line.startsWith("POST ") && line.endsWith("/memory-debug/wipe"));
    expect(closed).toBeGreaterThanOrEqual(0);
    expect(closed).toBeLessThan(wiped);
    for (const name of ["读取当前角色记忆", "选择 JSONL 文件"]) {
      expect(await button(panel, name).isDisabled()).toBe(true);
    }

    await button(wiping, "继续处理同一次清空").click();
    await shows(wiping, "旧会话尚未全部关闭，请稍后继续。");
    await button(wiping, "继续处理同一次清空").click();
    await shows(wiping, "已清空角色记忆。需要继续交流时，请手动重开对话。");

    const sent = memory.requests.filter((r) => r.method === "POST" && r.path.endsWith("/wipe"));
    expect(sent).toHaveLength(3);
    expect(new Set(sent.map((r) => (r.body as { requestId: string }).requestId)).size).toBe(1);
    expect(memory.epoch).toBe(1);
    expect(await field.inputValue()).toBe("");
    expect(await button(panel, "读取当前角色记忆").isEnabled()).toBe(true);
    await button(panel, "读取当前角色记忆").click();
    await shows(panel, "当前未召回记忆。");
    expect(memory.requests.at(-1)!.path).toMatch(/\/memory-debug\/epochs\/1$/);
  }, 120_000);

  it("keeps nothing of an imported file once the main window signed out and in again", async () => {
    const { main, developer, panel, importing } = await openMemoryTools();
    await importing.getByLabel("选择对话文件", { exact: true }).setInputFiles(file("talks.jsonl", TALKS));
    await shows(importing, "已准备好导入");

    await main.locator("#settings-panel").getByRole("button", { name: "注销" }).click();
    await main.getByRole("button", { name: "登录", exact: true }).waitFor(WAIT);
    await signInAs(main);

    // The tab is made anew for the new sign-in once the developer window has seen it.
    const fresh = { timeout: 60_000 };
    await expect.poll(() => importing.getByText("未选择文件", { exact: true }).count(), fresh).toBe(1);
    await panel.waitFor(WAIT);
    expect(await importing.getByLabel("对话内容", { exact: true }).inputValue()).toBe("");
    expect(await importing.getByText("查看逐条详情").count()).toBe(0);
    expect(await importing.getByText("已准备好导入").count()).toBe(0);
    for (const page of [developer, main]) {
      expect(await storageOf(page)).toEqual({ local: 0, session: 0, databases: 0, caches: 0 });
    }
  }, 150_000);
});

/** How much the page's origin holds in each kind of storage. */
function storageOf(page: Page) {
  return page.evaluate(async () => ({
    local: localStorage.length,
    session: sessionStorage.length,
    databases: (await indexedDB.databases()).length,
    caches: (await caches.keys()).length,
  }));
}
