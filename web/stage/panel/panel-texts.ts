// Every text of the stage's control panel and of the stage presentation's transport. Texts with
// placeholders are kept whole and filled by replacement.

export const PANEL_TEXTS = {
  title: "角色外观",
  hint: "外观选择不会更改对话角色或记忆。",
  defaultName: "角色",

  sourceCard: "外观来源",
  installed: "已安装外观",
  choose: "选择外观",
  reload: "重新读取已安装角色",
  cancelLoad: "取消加载",

  displayCard: "显示与视角",
  display: "显示",
  displayAvatar: " 角色",
  displaySource: " 源骨架",
  viewAngle: "视角",
  front: " 正面",
  side: " 侧面",
  faceFocus: " 面部特写",

  motionCard: "动作来源与播放",
  localOnnx: "本地 ONNX 动作",
  recordedAudio: "录制音频 → ONNX → Ivra",
  recordedReplay: "录制动作输出回放",
  pcmStart: "受控 PCM 动作",
  pcmStop: "停止受控 PCM",
  play: "播放",
  pause: "暂停",
  stop: "停止",
  cancelInference: "取消推理",
  previous: "上一帧",
  next: "下一帧",
  slider: "源骨架帧",
  /** The frame readout: frame index + 1, a slash, the frame count. */
  readout: "<frame>/<count>",

  playing: "播放中",
  paused: "已暂停",
  stopped: "已停止",
} as const;

export const NOTE_TEXTS = {
  pcmActive: "受控 PCM 实时生成中，暂停/单步/拖动已禁用；按“停止受控 PCM”结束。",
  sourcePrefix: "源:",
  notLoaded: "未加载",
  separator: " · ",
  loading: " · 加载中…",
  sourceSpace: "源空间 61 关节；不经过 VRM 重定向。",
  sourceSpaceLive: "本来源按可信播放 PCM 的采样偏移索引；真实声音与姿态延迟仍需普通客户端实测。",
  sourceSpaceRecordedAudio:
    "本来源由实际音频播放位置按每秒 30 帧索引（音频主时钟诊断），非生产精确口型映射，也不代表与角色外观等价。",
  sourceSpaceOther: "仅为每秒 30 帧的诊断视图，非音频同步播放，也不代表与角色外观等价。",
  live: "在线语音 PCM 正在驱动本地 ONNX；当前姿态在推理落后时保持最后一帧，端到端同步仍需量化测量。",
  liveDone: "本次在线语音已生成 <frame count> 帧本地动作；播放结束后回到待机。可通过新问题再次生成。",
  notLivePrefix: "动作未接实时语音；诊断用",
  notLiveSuffix: "；尚未接入正式在线实时语音",
  audioPreparing: "录制音频推理：正在读取固定原始音频并生成首窗…",
  audioPlaying: "录制音频推理：流式生成中 —— 正在播放，姿态由实际音频位置驱动。",
  audioPaused: "录制音频推理：流式生成中 —— 已暂停，点击“播放”继续同一会话。",
  audioFirstWindow: "录制音频推理：首窗已就绪，请点击“播放”开始（不会自动播放）。",
  audioFailed: "录制音频推理失败：",
  audioEnded: "录制音频推理：播放已结束（单次播放，不循环；尾部保持最后一帧）。",
  audioComplete: "录制音频推理：已完整生成，可点击“播放”重放，或再次点击入口重新生成。",
  underrun: "录制音频推理：欠载 —— 音频领先于已生成动作，已暂停音频与动作并终止本次流式推理，请重新开始。",
  recordedAudioSource:
    "本入口为连续生成诊断：使用本次同一来源的真实初始历史（source-427-continuous），姿态由实际音频播放位置按每秒 30 帧索引；非生产精确口型映射、非原版逐帧一致、非正式在线对话、未做 macOS 验收，也不代表全部模型输入已对齐。",
  faceShared: "面部:含 52 通道，与第 <frame> 帧同帧共享。",
  faceMissing: "面部:面部数据不可用（当前来源仅含身体）。",
  faceIdle: "面部数据已就绪但未播放。",
  faceLegend: "源表情 · 分区白模（Ivra 模板）：不是 Tovik 真实面部拓扑，也不代表原版最终网格。",
  faceDisabled: "面部写入已停用。",
  faceProblem: "面部提示：",
  unavailable: "无法显示源骨架诊断：",
  noHumanoid: "该角色缺少标准人形骨骼关节。",
  problem: "诊断提示：",
  digest: "校验摘要 <hashPrefix>… · 元数据版本 <metaVersion>",
} as const;

/** What a motion not on live speech is there for, by its source ("合成动作" for any other). */
export const NOT_LIVE_PURPOSES: Readonly<Record<string, string>> = {
  "local-inference": "本地推理输出",
  "recorded-replay": "录制回放的原版动作",
  "playback-pcm": "受控播放 PCM（非会议语音）",
  "recorded-audio-onnx": "录制音频经本地 ONNX 的连续生成动作（真实初始历史）",
};
export const OTHER_PURPOSE = "合成动作";

export const TRANSPORT_TEXTS = {
  group: "录制动作播放控制",
  preparingSource: "录制音频推理准备中…",
  pauseLabel: "暂停录制动作",
  playLabel: "播放录制动作",
  preparing: "准备中…",
} as const;

export const SETTINGS_TEXTS = {
  title: "Ivra 本地配置（录制音频推理）",
  hint: "仅影响本地 ONNX 生成；文案草稿只作编辑，不会发送到动作进程或在线网关，也不会写入浏览器存储。",
  prompt: "角色文案草稿（不会发送）",
  bodyStyle: "身体风格（0–82；录制参考值 <bodyStyle>）",
  faceStyle: "面部风格（0–96；录制参考值 <faceStyle>）",
  seed: "随机种子（有符号 32 位整数；录制参考值 <seed>）",
  steps: "去噪步数（只读，固定 4 / 4）",
  stepsValue: "身体 <bodySteps> / 面部 <faceSteps>",
  reference: "当前为录制参考值（8/23/4/4/-1，非任意 Ivra 模型的常量）。",
  experimental: "当前为实验配置（与录制参考值不同，将按实际使用值报告）。",
  unchanged: "原始音频与真实初始历史始终不变。",
} as const;
