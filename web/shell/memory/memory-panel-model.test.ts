// The memory debug panel's rules from its controllers' states: which buttons are enabled and how
// they are labelled, the import's progress and queued texts, and the wipe section's offer and
// status line.
import { describe, expect, it } from "vitest";
import type { MemoryContextState } from "./memory-context-controller";
import type { ImportRow, ImportRowState, MemoryImportState } from "./memory-import-controller";
import {
  checkDue,
  contextControls,
  errorLinesText,
  importControls,
  importErrorText,
  importProgress,
  rowDetail,
  wipeView,
} from "./memory-panel-model";
import { memoryErrorText } from "./memory-panel-texts";
import type { ReceiptState } from "./memory-records";
import type { MemoryWipeState } from "./memory-wipe-controller";

const ID = "6f1c9c62-3b6a-4d4e-9a53-0d3f0a8c1b2e";
const receipt = (state: ReceiptState) => ({ schemaVersion: 1 as const, characterId: "ivra", requestId: ID, state });
const context = (enabled: boolean) => ({ schemaVersion: 1 as const, characterId: "ivra", enabled, items: [] });

function contextState(changes: Partial<MemoryContextState>): MemoryContextState {
  return { busy: false, context: null, receipt: null, error: null, uncertain: false, ...changes };
}

describe("the context block's controls", () => {
  type Row = [
    name: string,
    state: Partial<MemoryContextState>,
    text: string,
    restarting: boolean,
    expected: ReturnType<typeof contextControls>,
  ];
  const off = { fieldLocked: false, retryLabel: false, submit: false, check: false, next: false, restart: false };
  const rows: Row[] = [
    ["nothing read, no text", {}, "", false, off],
    ["text to plant", {}, "我喜欢茉莉花茶。", false, { ...off, submit: true }],
    ["only blanks", {}, "  \n ", false, off],
    ["an enabled context", { context: context(true) }, "", false, { ...off, restart: true }],
    ["a disabled context", { context: context(false) }, "", false, off],
    ["while a restart runs", { context: context(true) }, "", true, off],
    ["while busy", { busy: true, context: context(true) }, "茶", false, { ...off, restart: true }],
    ["queued", { receipt: receipt("queued") }, "茶", false, { ...off, fieldLocked: true, check: true }],
    [
      "completed",
      { receipt: receipt("completed") },
      "茶",
      false,
      { ...off, fieldLocked: true, check: true, next: true, restart: true },
    ],
    ["failed", { receipt: receipt("failed") }, "茶", false, { ...off, fieldLocked: true, check: true, next: true }],
    [
      "withdrawn, with an enabled context",
      { receipt: receipt("withdrawn"), context: context(true) },
      "茶",
      false,
      { ...off, fieldLocked: true, check: true, next: true, restart: true },
    ],
    [
      "not found",
      { receipt: receipt("not_found"), context: context(true) },
      "茶",
      false,
      { ...off, fieldLocked: true, retryLabel: true, submit: true, check: true },
    ],
    [
      "uncertain after a lost answer",
      { uncertain: true, error: "api_timeout", context: context(true) },
      "茶",
      false,
      { ...off, fieldLocked: true, retryLabel: true, submit: true, check: true },
    ],
    [
      "uncertain after a failed check of a completed write",
      { uncertain: true, receipt: receipt("completed") },
      "茶",
      false,
      { ...off, fieldLocked: true, retryLabel: true, check: true },
    ],
    [
      "busy while uncertain",
      { busy: true, uncertain: true },
      "茶",
      false,
      { ...off, fieldLocked: true, retryLabel: true },
    ],
  ];

  it.each(rows)("%s", (_, state, text, restarting, expected) => {
    expect(contextControls(contextState(state), text, restarting)).toEqual(expected);
  });

  it("names each error code's text, and every other code the generic one", () => {
    expect(
      ["api_not_authenticated", "api_not_found", "api_timeout", "api_permission_denied", "character_memory_invalid"].map(
        memoryErrorText,
      ),
    ).toEqual([
      "请先登录。",
      "服务端尚未开启记忆调试入口。",
      "请求超时，请先检查原请求状态，或重试同一请求。",
      "当前账号无权访问此角色的记忆。",
      "记忆内容不能为空，最多 2000 字符。",
    ]);
    for (const other of ["开发操作失败，请确认主窗口已登录且当前对话可用。", "character_memory_unavailable", "toString", ""]) {
      expect(memoryErrorText(other)).toBe("记忆服务暂时不可用，请检查配置或稍后重试。");
    }
  });
});

function row(line: number, state: ImportRowState, messages = 2): ImportRow {
  return {
    line,
    requestId: ID,
    state,
    conversation: { messages: Array.from({ length: messages }, (_, i) => ({ role: i % 2 ? "assistant" : "user", content: "话" })) },
  };
}

function importState(states: ImportRowState[], changes: Partial<MemoryImportState> = {}): MemoryImportState {
  return { busy: false, rows: states.map((state, i) => row(i + 1, state)), errors: [], error: null, ...changes };
}

describe("the import section", () => {
  type ControlsRow = [name: string, state: MemoryImportState, text: string, expected: ReturnType<typeof importControls>];
  const off = { preview: false, retryLabel: false, start: false, refresh: false };
  const controlRows: ControlsRow[] = [
    ["no text, no rows", importState([]), "", off],
    ["text only", importState([]), "{}", { ...off, preview: true }],
    ["blank text", importState([]), " \n", off],
    ["draft rows", importState(["draft", "draft"]), "x", { ...off, preview: true, start: true }],
    ["draft rows with error lines", importState(["draft"], { errors: [2] }), "x", { ...off, preview: true }],
    ["all queued", importState(["queued", "queued"]), "x", { preview: true, retryLabel: true, start: true, refresh: true }],
    ["one uncertain", importState(["completed", "uncertain"]), "x", { preview: true, retryLabel: true, start: true, refresh: true }],
    ["all completed", importState(["completed", "completed"]), "x", { ...off, preview: true, retryLabel: true }],
    ["busy", importState(["queued", "draft"], { busy: true }), "x", { ...off, retryLabel: true }],
  ];

  it.each(controlRows)("controls: %s", (_, state, text, expected) => {
    expect(importControls(state, text)).toEqual(expected);
  });

  type ProgressRow = [name: string, state: MemoryImportState, status: string, count: string, note: string];
  const progressRows: ProgressRow[] = [
    ["drafts", importState(["draft", "draft"]), "已准备好导入", "0 / 2 段", "仅已确认写入的记忆计入进度。"],
    ["submitting", importState(["queued", "draft", "draft"], { busy: true }), "正在导入记忆", "0 / 3 段", "1段正在后台处理，进度自动更新。"],
    ["checking, nothing queued", importState(["completed", "failed"], { busy: true }), "正在导入记忆", "1 / 2 段", "正在提交或核对…"],
    ["queued in the background", importState(["completed", "queued", "queued"]), "正在导入记忆", "1 / 3 段", "2段正在后台处理，进度自动更新。"],
    ["after an error", importState(["completed", "uncertain"], { error: "memory_import_request_failed" }), "导入暂停，请重试", "1 / 2 段", "仅已确认写入的记忆计入进度。"],
    ["all written", importState(["completed", "completed"]), "导入完成", "2 / 2 段", "全部记忆已写入。"],
  ];

  it.each(progressRows)("progress: %s", (_, state, status, count, note) => {
    expect(importProgress(state)).toMatchObject({ status, count, note });
  });

  it("has no progress without rows, and follows queued rows only while nothing runs or failed", () => {
    expect(importProgress(importState([]))).toBeNull();
    expect(importProgress(importState(["completed", "queued"]))).toMatchObject({ completed: 1, total: 2 });
    expect(checkDue(importState(["completed", "queued"]))).toBe(true);
    expect(checkDue(importState(["completed", "queued"], { busy: true }))).toBe(false);
    expect(checkDue(importState(["uncertain", "queued"], { error: "memory_import_request_failed" }))).toBe(false);
    expect(checkDue(importState(["draft", "completed"]))).toBe(false);
  });

  it("lists error lines, names the two error kinds and describes each row", () => {
    expect(errorLinesText([])).toBeNull();
    expect(errorLinesText([2, 5, 11])).toBe("错误行：2、5、11。修正后再导入。");
    expect(importErrorText(null)).toBeNull();
    expect(importErrorText("memory_import_invalid")).toBe("格式或时间顺序不正确。");
    expect(importErrorText("memory_import_request_failed")).toBe("请求未完成；请检查原请求状态，或重试同一内容。");
    expect(rowDetail(row(3, "not_found", 4))).toBe("第 3 行 · 4 句 · 未找到，可重试");
    expect(rowDetail(row(12, "uncertain", 1))).toBe("第 12 行 · 1 句 · 结果未知，请检查或重试");
  });
});

describe("the wipe section", () => {
  const status = { schemaVersion: 1 as const, characterId: "ivra", memoryEpoch: 3, state: "active" as const, requestId: null };
  const head = { schemaVersion: 1 as const, characterId: "ivra", requestId: ID };
  const wipe = (changes: Partial<MemoryWipeState>): MemoryWipeState => ({
    busy: false,
    status: null,
    receipt: null,
    error: null,
    pending: false,
    ...changes,
  });
  type Row = [name: string, state: MemoryWipeState, confirming: boolean, advancing: boolean, expected: ReturnType<typeof wipeView>];
  const rows: Row[] = [
    ["before the status is read", wipe({}), false, false, { action: "prepare", enabled: true, statusLine: null }],
    ["reading the status", wipe({ busy: true }), false, false, { action: "prepare", enabled: false, statusLine: "正在读取记忆状态…" }],
    ["a failed read", wipe({ error: "memory_wipe_failed" }), false, false, { action: "prepare", enabled: true, statusLine: "未能读取记忆状态，请检查连接后重试。" }],
    ["an active status", wipe({ status }), false, false, { action: "wipe", enabled: true, statusLine: null }],
    ["confirming", wipe({ status }), true, false, { action: "confirm", enabled: true, statusLine: null }],
    ["a first attempt starting", wipe({ status, busy: true }), false, true, { action: "wipe", enabled: false, statusLine: "正在停止对话并处理记忆清空…" }],
    ["an attempt under way", wipe({ status, busy: true, pending: true }), false, true, { action: "resume", enabled: false, statusLine: "正在停止对话并处理记忆清空…" }],
    [
      "scanning",
      wipe({ status, pending: true, receipt: { ...head, state: "pending", phase: "scanning" } }),
      false,
      false,
      { action: "resume", enabled: true, statusLine: "正在检查旧会话，请继续处理。" },
    ],
    [
      "closing",
      wipe({ status, pending: true, receipt: { ...head, state: "pending", phase: "closing" } }),
      false,
      false,
      { action: "resume", enabled: true, statusLine: "旧会话尚未全部关闭，请稍后继续。" },
    ],
    [
      "a wipe found running",
      wipe({ status: { ...status, state: "wiping", requestId: ID }, pending: true }),
      false,
      false,
      { action: "resume", enabled: true, statusLine: null },
    ],
    [
      "a failed attempt",
      wipe({ status, pending: true, error: "memory_wipe_failed" }),
      false,
      false,
      { action: "resume", enabled: true, statusLine: "尚未确认清空完成。请检查连接后重试；会保留同一次请求，不会新建清空操作。" },
    ],
    [
      "completed",
      wipe({ status: { ...status, memoryEpoch: 4 }, receipt: { ...head, state: "completed", memoryEpoch: 4, removedMemories: 2 } }),
      false,
      false,
      { action: "wipe", enabled: true, statusLine: "已清空角色记忆。需要继续交流时，请手动重开对话。" },
    ],
  ];

  it.each(rows)("%s", (_, state, confirming, advancing, expected) => {
    expect(wipeView(state, confirming, advancing)).toEqual(expected);
  });
});
