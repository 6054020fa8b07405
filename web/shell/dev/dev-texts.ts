// The developer window's texts and the bridge's two fixed failure texts, as the user reads them.
export const DEV_TEXTS = {
  caption: "Veltaro / DEV",
  title: "开发工具",
  intro: "使用主窗口当前账号。测试操作可能改变角色设定、记忆及正在进行的对话。",
  tabsLabel: "开发工具分类",
  tabCharacter: "角色与记忆",
  tabDiagnostics: "运行诊断",
  signInFirst: "请先在主窗口登录。",
  memoryDebugOff: "此构建未启用记忆调试。",
  runtimeHeading: "本地运行环境",
  runtimeCheck: "检查运行环境",
  runtimeFailed: "无法读取运行环境。",
  wiringHeading: "本地动作检查",
  wiringReady: "本地角色已就绪。",
  wiringWaiting: "等待主窗口角色加载。",
  wiringToggle: "播放 / 停止接线检查",
  wiringFailed: "动作检查不可用。",
  regressionHeading: "语音与动作回归",
  regressionNote: "主窗口保持角色及对话连接。测试由主窗口执行，关闭开发窗口不会复制或重建会话。",
  regressionFailed: "当前测试不可用。",
  snapshotVoice: "语音诊断",
  snapshotDevice: "设备诊断",
  snapshotOther: "自动回归结果",
  modelWaiting: "等待主窗口准备对话模型。",
  modelHeading: "当前对话模型",
  modelNote: "默认使用豆包。切换会关闭旧对话；请先结束回复和收音。",
  modelLabel: "对话模型",
  modelUnverified: "（接入待验证）",
  modelFailed: "暂时无法切换模型，请检查主窗口对话状态。",
} as const;

/** The four regression tools the main window may offer, with their button texts. */
export const REGRESSION_TOOLS: ReadonlyArray<readonly [id: string, label: string]> = [
  ["wav-rounds", "两轮不同问题"],
  ["wav-interrupt", "长发言打断"],
  ["wav-stop", "停止自动回归"],
  ["device-confirm", "确认设备测试连接"],
];

/** What the developer window hears of any failure inside the main window. */
export const DEV_ACTION_FAILED = "开发操作失败，请确认主窗口已登录且当前对话可用。";
/** What a request fails with when the main window does not answer in time. */
export const MAIN_WINDOW_SILENT = "主窗口未响应，请先登录并保持主窗口运行。";
