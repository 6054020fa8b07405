// The character settings' texts as the user reads them, and the one text per failure code.
import type { RestartOutcome } from "./character-config-controller";
import { MAX_OC_BYTES } from "./config-records";

export const CHARACTER_TEXTS = {
  heading: "角色设定与声音",
  intro: "姓名、性格和经历都可以直接在 OC 正文中修改。保存后，新对话将使用修改后的设定。",
  storage: "设定按你的账号和所选模型保存。保存后会停止当前收音与回复，关闭旧对话，再用新设定开启对话。",
  modelLabel: "模型",
  reading: "正在读取…",
  modelUnverified: "（可保存草稿，接入待验证）",
  ocHeading: "角色 OC",
  editorLoading: "正在加载角色 OC 编辑器…",
  restoreDefault: "恢复默认 OC",
  revertDraft: "撤销本次修改",
  builtInPrefix: "内置默认版本：",
  builtInSuffix: "。恢复或回滚只替换草稿，保存后才会应用。",
  voiceLabel: "声音",
  limits: "按 UTF-8 计算，设定文字最多 15 KiB，总配置最多 16 KiB；这是应用限制。新设定在新会话中生效。",
  saveAndRestart: "保存并重开对话",
  saveAndRestartRunning: "正在保存并重开对话…",
  saveAndRestartRetry: "重试保存并重开对话",
  reload: "重新读取",
  statusSaving: "正在保存设定…",
  statusRestarting: "已保存，正在关闭旧对话并连接新对话…",
  currentPrefix: "当前读取：",
  currentBuiltIn: "内置设定",
  modalTitle: "放弃未保存的修改？",
  modalWarning: "当前草稿尚未保存，继续将替换草稿内容。",
  modalKeep: "保留草稿",
  modalReplace: "继续替换",
  historySection: "OC 历史版本",
  historyHeading: "历史版本",
  historyLoad: "读取历史版本",
  historyFailed: "历史版本暂时不可用，请检查连接或更新服务后重试。当前草稿保留。",
  historyChoose: "选择版本",
  historySelectLabel: "选择 OC 历史版本",
  historyPlaceholder: "请选择…",
  historyCurrent: "（当前）",
  historyLoadSelected: "载入所选版本",
  historyEmpty: "还没有已保存的版本，可以随时恢复内置默认 OC。",
  historyNote: "载入后先预览和修改，保存时会创建新版本，历史版本保持不变。",
  editorLabel: "角色 OC 富文本编辑器",
  toolbarLabel: "OC 文字格式",
  toolHeading: "标题",
  toolBold: "粗体",
  toolItalic: "斜体",
  toolBulletList: "项目列表",
  toolOrderedList: "编号列表",
  toolUndo: "撤销",
  toolRedo: "重做",
  tooLong: "设定过长，请缩短后保存。",
} as const;

export const savedRevisionText = (revision: number): string => `已保存版本 ${revision}`;

/** What each draft-replacing action tells in the dialog before the common warning. */
export type ReplacingAction =
  | { readonly kind: "model"; readonly modelId: string }
  | { readonly kind: "restore" }
  | { readonly kind: "revert" }
  | { readonly kind: "reload" }
  | { readonly kind: "revision"; readonly revision: number };

export function replacingActionText(action: ReplacingAction): string {
  switch (action.kind) {
    case "model":
      return "将切换模型并读取其已保存设定。";
    case "restore":
      return "将恢复内置默认 OC。";
    case "revert":
      return "将撤销本次修改。";
    case "reload":
      return "将重新读取已保存设定。";
    case "revision":
      return `将载入版本 ${action.revision}。`;
  }
}

const ERROR_TEXTS: Readonly<Record<string, string>> = {
  character_config_catalog_unavailable: "当前服务尚未提供音色配置目录，请更新服务后重试。",
  character_config_load_failed: "无法读取角色设定，请检查登录和连接后重试。",
  character_config_invalid: "设定内容或音色无效。请填写非空文字，避免特殊空字符，并缩短过长内容。",
  character_config_conflict: "设定已在其他操作中更新，请重新读取后再修改。",
  character_config_save_unconfirmed: "保存结果尚未确认，请重试原保存，或重新读取最新设定。",
  character_config_revision_unavailable: "无法读取该历史版本，可能已超出保留范围。当前草稿保留，请刷新版本列表。",
};
const ERROR_FALLBACK = "角色配置暂时不可用。";

/** The text shown for a failure code; one generic text for every code not in the table. */
export function characterErrorText(code: string): string {
  return Object.hasOwn(ERROR_TEXTS, code) ? ERROR_TEXTS[code]! : ERROR_FALLBACK;
}

/** The status after a save and restart; none when nothing was saved. */
export function restartOutcomeText(outcome: RestartOutcome): string | null {
  switch (outcome) {
    case "ready":
      return "新对话已连接，正在使用已保存的设定。";
    case "not_connected":
      return "设定已保存，但尚未重开对话，请重试。";
    case "not_saved":
      return null;
  }
}

/** The status when the conversation could not be reopened after the save. */
export function restartFailureText(code: string | undefined): string {
  return code === "direct_cleanup_unconfirmed"
    ? "设定已保存，但会话清理尚未确认，无法确认新设定已生效，请重新启动应用。"
    : "设定已保存，但新对话未连接，请重试。";
}

/** The OC editor's counter: characters (UTF-16 units), UTF-8 bytes and the byte limit. */
export function ocCounterText(characters: number, bytes: number): string {
  return [String(characters), "字符 ·", String(bytes), "/", String(MAX_OC_BYTES), "字节"].join(" ");
}

const revisionDate = new Intl.DateTimeFormat("zh-CN", { dateStyle: "short", timeStyle: "medium" });

/** One entry of the history select: "版本 n · date time", "（当前）" for the stored one. */
export function revisionOptionText(revision: number, updatedAt: number, current: boolean): string {
  const text = "版本 " + revision + " · " + revisionDate.format(new Date(updatedAt));
  return current ? text + CHARACTER_TEXTS.historyCurrent : text;
}
