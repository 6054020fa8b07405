// The control panel's model (Node): one table of stage states giving the buttons that may be
// pressed, the play and stop labels, the frame slider and the notes in their order; the stage
// presentation's transport; the local generation settings; the model card; and how problem texts
// are shown.
import { describe, expect, it } from "vitest";
import type { StagePresentation, StageView } from "../character/stage-texts";
import { catalogEntry } from "../../test-support/avatar-catalog";
import type { AvatarCatalogEntry } from "../../clients/avatar/catalog";
import { FACE_REGIONS } from "../reference/face-texts";
import { PROFILE_FIELDS_EMPTY, PROFILE_INVALID } from "../recorded-audio/profile";
import { INITIAL_MOTION_STATE, type StageMotionState } from "../stage-records";
import { describeDiagnostic } from "./describe-diagnostic";
import { INITIAL_PROFILE_FIELDS, panelModel, type MotionCard, type StageSettings } from "./panel-model";

const READY: StageView = { kind: "ready", hashPrefix: "0123abcd", metaVersion: "1" };
const SETTINGS: StageSettings = { display: "avatar", viewAngle: "front", faceFocus: false, catalogClient: true };
const LOADED = { available: true, ivraAvailable: true };

function state(changes: Partial<StageMotionState>): StageMotionState {
  return { ...INITIAL_MOTION_STATE, ...LOADED, ...changes };
}

function model(
  motion: Partial<StageMotionState>,
  options: {
    view?: StageView;
    settings?: Partial<StageSettings>;
    presentation?: StagePresentation;
    controlsVisible?: boolean;
    fields?: typeof INITIAL_PROFILE_FIELDS;
    entries?: readonly AvatarCatalogEntry[];
    selectedId?: string | null;
  } = {},
) {
  return panelModel(
    options.view ?? READY,
    state(motion),
    { ...SETTINGS, ...options.settings },
    options.entries ?? [],
    options.selectedId ?? null,
    options.fields ?? INITIAL_PROFILE_FIELDS,
    options.presentation ?? "panel",
    options.controlsVisible ?? false,
  );
}

const BUTTONS = ["localOnnx", "recordedAudio", "recordedReplay", "controlledPcm", "playPause", "stop", "previous", "next"] as const;
const ALL = [...BUTTONS];
const SOURCES_ONLY = ["localOnnx", "recordedAudio", "recordedReplay", "controlledPcm"];

const enabledOf = (card: MotionCard) => BUTTONS.filter((name) => card[name].enabled);

interface Row {
  readonly name: string;
  readonly motion: Partial<StageMotionState>;
  readonly settings?: Partial<StageSettings>;
  readonly enabled: readonly string[];
  readonly play: string;
  readonly stop: string;
  /** The slider's enabled flag and maximum, and the readout. */
  readonly slider: readonly [boolean, number, string];
  /** The notes by key, in order; with the full text where a key is followed by one. */
  readonly notes: readonly string[];
  readonly texts?: Readonly<Record<string, string>>;
}

const FRAMES = { loaded: true, frameCount: 60, frameIndex: 9 };
const FACE = { faceChannels: true };

const rows: Row[] = [
  {
    name: "stopped without a motion",
    motion: {},
    enabled: SOURCES_ONLY,
    play: "播放",
    stop: "停止",
    slider: [false, 0, "0/0"],
    notes: ["source", "not-live", "face", "digest"],
    texts: {
      source: "源:未加载 · 已停止",
      "not-live": "动作未接实时语音；诊断用合成动作；尚未接入正式在线实时语音",
      face: "面部:面部数据不可用（当前来源仅含身体）。",
      digest: "校验摘要 0123abcd… · 元数据版本 1",
    },
  },
  {
    name: "a loaded synthetic motion playing",
    motion: { ...FRAMES, playing: true, phase: "playing" },
    enabled: ALL,
    play: "暂停",
    stop: "停止",
    slider: [true, 59, "10/60"],
    notes: ["source", "not-live", "face", "digest"],
    texts: { source: "源:合成动作（占位，非真实输出） · 播放中" },
  },
  {
    name: "a motion still loading",
    motion: { ...FRAMES, source: "local-inference", loading: true },
    enabled: [...SOURCES_ONLY, "playPause", "stop", "previous", "next"],
    play: "播放",
    stop: "停止",
    slider: [true, 59, "10/60"],
    notes: ["source", "not-live", "face", "digest"],
    texts: {
      source: "源:本地 ONNX 动作 · 已停止 · 加载中…",
      "not-live": "动作未接实时语音；诊断用本地推理输出；尚未接入正式在线实时语音",
    },
  },
  {
    name: "PCM active",
    motion: { ...FRAMES, source: "playback-pcm", playing: true, phase: "playing", pcmActive: true },
    enabled: [...SOURCES_ONLY, "stop"],
    play: "暂停",
    stop: "停止",
    slider: [false, 59, "10/60"],
    notes: ["pcm", "source", "not-live", "face", "digest"],
    texts: {
      pcm: "受控 PCM 实时生成中，暂停/单步/拖动已禁用；按“停止受控 PCM”结束。",
      "not-live": "动作未接实时语音；诊断用受控播放 PCM（非会议语音）；尚未接入正式在线实时语音",
    },
  },
  {
    name: "live active",
    motion: { ...FRAMES, ...FACE, source: "live-meeting-onnx", playing: true, phase: "playing", liveMotionActive: true },
    enabled: [],
    play: "暂停",
    stop: "停止",
    slider: [false, 59, "10/60"],
    notes: ["source", "live", "face", "digest"],
    texts: {
      live: "在线语音 PCM 正在驱动本地 ONNX；当前姿态在推理落后时保持最后一帧，端到端同步仍需量化测量。",
      face: "面部:含 52 通道，与第 10 帧同帧共享。",
    },
  },
  {
    name: "a live motion that has ended",
    motion: { ...FRAMES, ...FACE, source: "live-meeting-onnx" },
    enabled: ALL.filter((name) => name !== "stop"),
    play: "播放",
    stop: "停止",
    slider: [true, 59, "10/60"],
    notes: ["source", "live-done", "face", "face-idle", "digest"],
    texts: { "live-done": "本次在线语音已生成 60 帧本地动作；播放结束后回到待机。可通过新问题再次生成。" },
  },
  {
    name: "preparing the recorded audio",
    motion: { ...FRAMES, source: "local-inference", audioStatus: "preparing" },
    enabled: ["localOnnx", "recordedReplay", "controlledPcm", "stop"],
    play: "播放",
    stop: "取消推理",
    slider: [false, 59, "10/60"],
    notes: ["source", "not-live", "audio", "face", "digest"],
    texts: { audio: "录制音频推理：正在读取固定原始音频并生成首窗…" },
  },
  {
    name: "inferring, its first window in and nothing playing",
    motion: { ...FRAMES, ...FACE, source: "recorded-audio-onnx", audioStatus: "inferencing", audioLive: true, audioReport: "配置 …" },
    enabled: ["localOnnx", "recordedReplay", "controlledPcm", "playPause", "stop"],
    play: "播放",
    stop: "取消推理",
    slider: [false, 59, "10/60"],
    notes: ["source", "not-live", "audio", "audio-report", "recorded-audio", "face", "face-idle", "digest"],
    texts: {
      source: "源:录制音频 → ONNX 连续生成 · 已停止",
      audio: "录制音频推理：首窗已就绪，请点击“播放”开始（不会自动播放）。",
      "audio-report": "配置 …",
    },
  },
  {
    name: "inferring with its playback playing",
    motion: { ...FRAMES, ...FACE, source: "recorded-audio-onnx", audioStatus: "inferencing", audioLive: true, playing: true, phase: "playing" },
    enabled: ["localOnnx", "recordedReplay", "controlledPcm", "playPause", "stop"],
    play: "暂停",
    stop: "取消推理",
    slider: [false, 59, "10/60"],
    notes: ["source", "not-live", "audio", "recorded-audio", "face", "digest"],
    texts: { audio: "录制音频推理：流式生成中 —— 正在播放，姿态由实际音频位置驱动。" },
  },
  {
    name: "the recorded audio drained, its audio at the end",
    motion: { ...FRAMES, ...FACE, source: "recorded-audio-onnx", audioStatus: "ready", audioEnded: true, phase: "paused" },
    enabled: ALL,
    play: "播放",
    stop: "停止",
    slider: [true, 59, "10/60"],
    notes: ["source", "not-live", "audio", "recorded-audio", "face", "digest"],
    texts: { audio: "录制音频推理：播放已结束（单次播放，不循环；尾部保持最后一帧）。" },
  },
  {
    name: "the recorded audio failed in an underrun",
    motion: { source: "recorded-audio-onnx", audioStatus: "failed", audioUnderrun: true, audioProblem: "音频领先于已生成动作（欠载）", problem: "音频领先于已生成动作（欠载）" },
    enabled: SOURCES_ONLY,
    play: "播放",
    stop: "停止",
    slider: [false, 0, "0/0"],
    notes: ["source", "not-live", "audio", "underrun", "recorded-audio", "face", "problem", "digest"],
    texts: { audio: "录制音频推理失败：音频领先于已生成动作（欠载）", problem: "诊断提示：音频领先于已生成动作（欠载）" },
  },
  {
    name: "a paused recorded replay",
    motion: { ...FACE, loaded: true, frameCount: 30, frameIndex: 4, source: "recorded-replay", phase: "paused" },
    enabled: ALL,
    play: "播放",
    stop: "停止",
    slider: [true, 29, "5/30"],
    notes: ["source", "not-live", "face", "digest"],
    texts: { source: "源:录制动作（原版回放） · 已暂停", face: "面部:含 52 通道，与第 5 帧同帧共享。" },
  },
  {
    name: "the source display with face frames",
    motion: { ...FACE, loaded: true, frameCount: 30, source: "recorded-replay" },
    settings: { display: "source" },
    enabled: ALL.filter((name) => name !== "stop"),
    play: "播放",
    stop: "停止",
    slider: [true, 29, "1/30"],
    notes: ["source", "source-space", "not-live", "face", "face-idle", "face-legend", "digest"],
    texts: {
      "source-space": "源空间 61 关节；不经过 VRM 重定向。仅为每秒 30 帧的诊断视图，非音频同步播放，也不代表与角色外观等价。",
      "face-legend": "源表情 · 分区白模（Ivra 模板）：不是 Tovik 真实面部拓扑，也不代表原版最终网格。",
    },
  },
  {
    name: "the face disabled after a face failure",
    motion: { ...FRAMES, ...FACE, faceDisabled: true, faceProblem: "无法为该角色建立录制面部绑定。" },
    enabled: ALL.filter((name) => name !== "stop"),
    play: "播放",
    stop: "停止",
    slider: [true, 59, "10/60"],
    notes: ["source", "not-live", "face", "face-idle", "face-disabled", "face-problem", "digest"],
    texts: { "face-disabled": "面部写入已停用。", "face-problem": "面部提示：无法为该角色建立录制面部绑定。" },
  },
  {
    name: "not available, without a problem",
    motion: { available: false },
    enabled: SOURCES_ONLY,
    play: "播放",
    stop: "停止",
    slider: [false, 0, "0/0"],
    notes: ["source", "not-live", "face", "unavailable", "digest"],
    texts: { unavailable: "无法显示源骨架诊断：该角色缺少标准人形骨骼关节。" },
  },
  {
    name: "not available, with a problem",
    motion: { available: false, problem: "source rotation is not unit length" },
    enabled: SOURCES_ONLY,
    play: "播放",
    stop: "停止",
    slider: [false, 0, "0/0"],
    notes: ["source", "not-live", "face", "unavailable", "digest"],
    texts: { unavailable: "无法显示源骨架诊断：本地动作处理失败，请停止播放后重试。" },
  },
];

describe("the panel's buttons, slider and notes", () => {
  it.each(rows)("$name", (row) => {
    const panel = model(row.motion, { settings: row.settings ?? {} });
    const card = panel.motionCard!;
    expect(enabledOf(card)).toEqual(row.enabled);
    expect([card.playPause.label, card.stop.label]).toEqual([row.play, row.stop]);
    expect([card.slider.enabled, card.slider.max, card.readout]).toEqual(row.slider);
    expect(card.slider.value).toBe(row.motion.frameIndex ?? 0);
    expect(panel.notes.map((note) => note.key)).toEqual(row.notes);
    const texts = Object.fromEntries(panel.notes.map((note) => [note.key, note.text]));
    expect(texts).toMatchObject(row.texts ?? {});
  });

  it("labels the PCM button by whether PCM runs, and each source's display note by its clock", () => {
    expect(model({ pcmActive: true }).motionCard!.controlledPcm.label).toBe("停止受控 PCM");
    expect(model({}).motionCard!.controlledPcm.label).toBe("受控 PCM 动作");
    const spaceNote = (source: string) => model({ source }, { settings: { display: "source" } }).notes.find((note) => note.key === "source-space")!.text;
    expect(spaceNote("live-meeting-onnx")).toBe(
      "源空间 61 关节；不经过 VRM 重定向。本来源按可信播放 PCM 的采样偏移索引；真实声音与姿态延迟仍需普通客户端实测。",
    );
    expect(spaceNote("recorded-audio-onnx")).toBe(
      "源空间 61 关节；不经过 VRM 重定向。本来源由实际音频播放位置按每秒 30 帧索引（音频主时钟诊断），非生产精确口型映射，也不代表与角色外观等价。",
    );
  });

  it("gives the source face view's legend the three region colours with their labels", () => {
    const legend = model({ ...FACE, loaded: true, frameCount: 2 }, { settings: { display: "source" } }).notes.find((note) => note.key === "face-legend")!.legend;
    expect(legend).toEqual([
      { colour: "#f0ebe3", label: "皮肤（含鼻/嘴）" },
      { colour: "#7d4fc4", label: "眉毛" },
      { colour: "#3a78d6", label: "眼/眼睑" },
    ]);
    expect(legend).toEqual(Object.values(FACE_REGIONS));
  });

  it("shows no cards and no notes before the model is ready", () => {
    for (const view of [{ kind: "idle" }, { kind: "loading" }, { kind: "error", message: "加载已取消。" }] as const) {
      const panel = model({}, { view });
      expect([panel.displayCard, panel.motionCard, panel.settings, panel.notes]).toEqual([null, null, null, []]);
      expect(panel.sourceCard).not.toBeNull();
    }
  });
});

describe("the model card and the device preview", () => {
  const entries = [
    catalogEntry("ivra", 1, 10, "a".repeat(64)),
    { ...(catalogEntry("twin", 1, 10, "b".repeat(64)) as object), displayName: "" },
  ] as unknown as AvatarCatalogEntry[];

  it("offers the installed models, reload and cancel by the view", () => {
    const ready = model({}, { entries, selectedId: "ivra" });
    expect(ready.sourceCard).toEqual({
      models: [
        { id: "ivra", label: entries[0]!.displayName },
        { id: "twin", label: "" },
      ],
      selectedId: "ivra",
      choiceEnabled: true,
      reload: { label: "重新读取已安装角色", enabled: true },
      cancelShown: false,
    });
    expect(model({}, { entries, view: { kind: "loading" } }).sourceCard).toMatchObject({ choiceEnabled: true, reload: { enabled: false }, cancelShown: true });
    expect(model({}, { entries, view: { kind: "fatal", message: "x" } }).sourceCard).toMatchObject({ choiceEnabled: false, reload: { enabled: false } });
    expect(model({}, { settings: { catalogClient: false } }).sourceCard!.reload).toBeNull();
    expect(model({}, { entries, selectedId: "gone" }).sourceCard!.selectedId).toBeNull();
  });

  it("names the preview after the selected model, or 角色", () => {
    expect(model({}, { entries, selectedId: "ivra" }).preview).toEqual({ displayName: entries[0]!.displayName });
    expect(model({}, { entries, selectedId: "twin" }).preview).toEqual({ displayName: "角色" });
    expect(model({}, { entries }).preview).toEqual({ displayName: "角色" });
    expect(model({}, { entries, presentation: "stage", controlsVisible: true }).preview).toBeNull();
  });
});

describe("the stage presentation", () => {
  it("keeps only the transport when the controls are hidden, and shows it for recorded motions only", () => {
    const hidden = (motion: Partial<StageMotionState>) => model(motion, { presentation: "stage", controlsVisible: false });
    const replay = hidden({ loaded: true, frameCount: 30, source: "recorded-replay", phase: "paused" });
    expect(replay).toMatchObject({ controls: false, preview: null, sourceCard: null, displayCard: null, motionCard: null, settings: null, notes: [] });
    expect(replay.transport).toEqual({
      sourceLabel: "录制动作（原版回放）",
      playPause: { label: "播放录制动作", text: "播放", enabled: true },
      stop: { label: "停止", enabled: true },
    });
    expect(hidden({ loaded: true, source: "recorded-audio-onnx", audioStatus: "inferencing", playing: true, phase: "playing" }).transport).toEqual({
      sourceLabel: "录制音频 → ONNX 连续生成",
      playPause: { label: "暂停录制动作", text: "暂停", enabled: true },
      stop: { label: "取消推理", enabled: true },
    });
    expect(hidden({ audioStatus: "preparing" }).transport).toEqual({
      sourceLabel: "录制音频推理准备中…",
      playPause: { label: "播放录制动作", text: "准备中…", enabled: false },
      stop: { label: "取消推理", enabled: true },
    });
    expect(hidden({ loaded: true, source: "recorded-replay", loading: true }).transport!.playPause).toEqual({ label: "播放录制动作", text: "准备中…", enabled: false });
    expect(hidden({ loaded: true, source: "recorded-replay" }).transport!.stop.enabled).toBe(false);
    for (const motion of [
      { loaded: true, source: "synthetic", playing: true, phase: "playing" },
      { loaded: false, source: "recorded-replay" },
      { loaded: true, source: "recorded-replay", pcmActive: true },
      { loaded: true, source: "recorded-audio-onnx", liveMotionActive: true },
    ]) {
      expect(hidden(motion).transport, JSON.stringify(motion)).toBeNull();
    }
    expect(model({ loaded: true, source: "recorded-replay" }, { presentation: "stage", view: { kind: "loading" } }).transport).toBeNull();
    expect(model({ loaded: true, source: "recorded-replay" }).transport).toBeNull();
  });

  it("shows the whole panel, without the preview, when the host asks for visible controls", () => {
    const panel = model({ loaded: true, source: "recorded-replay" }, { presentation: "stage", controlsVisible: true });
    expect(panel.controls).toBe(true);
    expect(panel.preview).toBeNull();
    expect(panel.motionCard).not.toBeNull();
    expect(panel.transport).not.toBeNull();
  });
});

describe("the local generation settings", () => {
  const settingsOf = (fields: Partial<typeof INITIAL_PROFILE_FIELDS>) =>
    model({}, { fields: { ...INITIAL_PROFILE_FIELDS, ...fields } }).settings!;

  it("start at the registry's reference values, which the labels name", () => {
    expect(INITIAL_PROFILE_FIELDS).toEqual({ prompt: "", bodyStyle: "8", faceStyle: "23", seed: "-1" });
    expect(settingsOf({})).toEqual({
      fields: INITIAL_PROFILE_FIELDS,
      bodyStyle: { label: "身体风格（0–82；录制参考值 8）", min: 0, max: 82 },
      faceStyle: { label: "面部风格（0–96；录制参考值 23）", min: 0, max: 96 },
      seed: { label: "随机种子（有符号 32 位整数；录制参考值 -1）", min: -2147483648, max: 2147483647 },
      steps: "身体 4 / 面部 4",
      profileNote: "当前为录制参考值（8/23/4/4/-1，非任意 Ivra 模型的常量）。",
      invalid: null,
    });
  });

  it.each([
    [{ bodyStyle: "9" }, "当前为实验配置（与录制参考值不同，将按实际使用值报告）。", null],
    [{ prompt: "草稿", seed: " -1 " }, "当前为录制参考值（8/23/4/4/-1，非任意 Ivra 模型的常量）。", null],
    [{ bodyStyle: "83" }, null, `配置无效：${PROFILE_INVALID}`],
    [{ seed: "2147483648" }, null, `配置无效：${PROFILE_INVALID}`],
    [{ faceStyle: "1.5" }, null, `配置无效：${PROFILE_INVALID}`],
    [{ faceStyle: "" }, null, `配置无效：${PROFILE_FIELDS_EMPTY}`],
    [{ prompt: "字".repeat(4001) }, null, "配置无效：角色文案过长，最多 4000 个字符。"],
  ])("fields %j", (fields, note, invalid) => {
    const settings = settingsOf(fields);
    expect([settings.profileNote, settings.invalid]).toEqual([note, invalid]);
  });

  it("are offered only on a ready model with a replay driver", () => {
    expect(model({ ivraAvailable: false }).settings).toBeNull();
    expect(model({}, { view: { kind: "loading" } }).settings).toBeNull();
  });
});

describe("describeDiagnostic", () => {
  const chinese = "无".repeat(200);
  it.each([
    ["vrm_parse_failed", "本地动作处理失败（诊断码：vrm_parse_failed）。"],
    ["source rotation is not unit length", "本地动作处理失败，请停止播放后重试。"],
    [chinese, "无".repeat(160)],
    ["A_b", "本地动作处理失败，请停止播放后重试。"],
    [`a_${"b".repeat(96)}`, `本地动作处理失败（诊断码：a_${"b".repeat(96)}）。`],
    [`a_${"b".repeat(97)}`, "本地动作处理失败，请停止播放后重试。"],
    ["a_", "本地动作处理失败，请停止播放后重试。"],
    ["code_with_$&", "本地动作处理失败，请停止播放后重试。"],
    ["", "本地动作处理失败，请停止播放后重试。"],
  ])("%s", (text, shown) => {
    expect(describeDiagnostic(text)).toBe(shown);
  });

  it("cuts a long text by characters, never inside one", () => {
    const text = `面${"😀".repeat(200)}`;
    expect(Array.from(describeDiagnostic(text))).toHaveLength(160);
  });
});
