// The memory debug panel's texts, as the tester reads them. Texts that the panel shows with a
// number between them are kept as their separate pieces and joined with single blanks.
import type { ImportRowState } from "./memory-import-controller";
import type { ReceiptState } from "./memory-records";

export const MEMORY_PANEL_TEXTS = {
  sectionLabel: "当前角色长期记忆",
  heading: "角色长期记忆",
  intro: "管理当前账号与当前角色的长期记忆。修改 OC 姓名或切换模型不会换库，记忆不会覆盖角色 OC。",
  load: "读取当前角色记忆",
  contextDisabled: "服务端记忆尚未配置或开启。",
  contextHeadingPieces: ["最新记忆（最多", "条）"],
  noItems: "当前未召回记忆。",
  field: "植入记忆",
  fieldPlaceholder: "例如：我喜欢喝无糖茉莉花茶。",
  fieldNote: "提交后写入当前账号的角色记忆库。已连接的对话不会自动换人设或重新录音；写入完成后可显式重开对话以加载记忆。",
  submit: "植入记忆",
  retry: "重试同一请求",
  check: "检查写入状态",
  next: "填写下一条",
  uncertain: "写入结果尚未确认；保留原请求与内容，重试不会创建新的请求。",
  restartNote: "重开会停止当前收音和回复，并确认关闭旧会话。",
  restart: "重开对话以加载记忆",
  restarting: "正在重开对话…",
  restarted: "已建立新对话并加载当前记忆。",
  notRestarted: "尚未建立新对话，请等待主窗口对话就绪后重试。",
  restartFailed: "重开对话未成功，请检查旧会话是否已关闭。",
} as const;

/** The receipt of a memory write, as the tester reads it. */
export const RECEIPT_TEXTS: Readonly<Record<ReceiptState, string>> = {
  queued: "排队中，尚未确认写入",
  completed: "已写入记忆库",
  failed: "写入失败",
  withdrawn: "已撤销",
  not_found: "尚未查到此请求，可重试同一请求",
};

const MEMORY_ERROR_TEXTS: Readonly<Record<string, string>> = {
  api_not_authenticated: "请先登录。",
  api_not_found: "服务端尚未开启记忆调试入口。",
  api_timeout: "请求超时，请先检查原请求状态，或重试同一请求。",
  api_permission_denied: "当前账号无权访问此角色的记忆。",
  character_memory_invalid: "记忆内容不能为空，最多 2000 字符。",
};
const MEMORY_ERROR_OTHER = "记忆服务暂时不可用，请检查配置或稍后重试。";

/** The text of the context block's error code. */
export const memoryErrorText = (code: string): string =>
  Object.hasOwn(MEMORY_ERROR_TEXTS, code) ? MEMORY_ERROR_TEXTS[code]! : MEMORY_ERROR_OTHER;

export const IMPORT_TEXTS = {
  label: "批量植入对话记忆",
  intro: "UTF-8 JSONL，每行一段对话。最多 500 行、2 MB；保留用户与角色发言，未知日期省略。",
  choose: "选择 JSONL 文件",
  chooser: "选择对话文件",
  accept: ".jsonl,.ndjson",
  noFile: "未选择文件",
  badFile: "文件超限或不是有效 UTF-8。",
  paste: "或粘贴 JSONL",
  field: "对话内容",
  placeholder:
    '{"messages":[{"role":"user","content":"你喜欢什么音乐？"},{"role":"assistant","content":"我喜欢摇滚乐。"}]}',
  preview: "校验并预览",
  start: "开始导入",
  retry: "重试未完成内容",
  refresh: "刷新状态",
  done: "导入完成",
  paused: "导入暂停，请重试",
  importing: "正在导入记忆",
  ready: "已准备好导入",
  countSeparator: " / ",
  countUnit: " 段",
  progress: "记忆写入进度",
  queuedTail: "段正在后台处理，进度自动更新。",
  working: "正在提交或核对…",
  allWritten: "全部记忆已写入。",
  confirmedOnly: "仅已确认写入的记忆计入进度。",
  errorLinesLead: "错误行：",
  errorLinesJoin: "、",
  errorLinesTail: "。修正后再导入。",
  invalid: "格式或时间顺序不正确。",
  unfinished: "请求未完成；请检查原请求状态，或重试同一内容。",
  details: "查看逐条详情",
  rowPieces: ["第", "行 ·", "句 ·"],
  footer: "写入仅影响当前账号与当前角色，不修改 OC。重试同一内容保持相同请求；注销后不保留文件正文。",
} as const;

/** A row of the import, as the tester reads its state. */
export const ROW_STATE_TEXTS: Readonly<Record<ImportRowState, string>> = {
  draft: "待导入",
  queued: "排队中",
  completed: "已写入",
  failed: "失败",
  withdrawn: "已撤销",
  not_found: "未找到，可重试",
  uncertain: "结果未知，请检查或重试",
};

export const WIPE_TEXTS = {
  label: "清空角色记忆",
  intro: "仅清空当前账号与当前角色的全部记忆，保留角色 OC 和音色。此操作不可撤销。",
  prepare: "准备清空角色记忆",
  wipe: "清空当前角色全部记忆",
  confirmLabel: "确认清空",
  question: "将停止当前收音和回复，关闭旧对话并清空记忆。确定继续吗？",
  confirm: "确认清空",
  cancel: "取消",
  resume: "继续处理同一次清空",
  wiping: "正在停止对话并处理记忆清空…",
  reading: "正在读取记忆状态…",
  scanning: "正在检查旧会话，请继续处理。",
  closing: "旧会话尚未全部关闭，请稍后继续。",
  completed: "已清空角色记忆。需要继续交流时，请手动重开对话。",
  wipeUnconfirmed: "尚未确认清空完成。请检查连接后重试；会保留同一次请求，不会新建清空操作。",
  readFailed: "未能读取记忆状态，请检查连接后重试。",
} as const;
