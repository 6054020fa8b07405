// The stage's control panel as data: which blocks show, every button's label and whether it may be
// pressed, the frame slider, the notes in their order and the stage presentation's transport, all
// from the stage's view and published motion state. The panel's components render only this.
import { failureText } from "../../clients/errors";
import { DEFAULT_CHARACTER } from "../../clients/shared-data";
import type { AvatarCatalogEntry } from "../../clients/avatar/catalog";
import { GENERATION_CONFIG_LIMITS } from "../../clients/animation/inputs";
import type { StagePresentation, StageView } from "../character/stage-texts";
import type { StageDisplay, ViewAngle } from "../frame/framing";
import { isMotionSource, motionSourceInfo } from "../motion/motion-sources";
import { fillLine } from "../output/preview-texts";
import { FACE_REGIONS } from "../reference/face-texts";
import { isReferenceConfig, parseLocalProfile, type LocalProfileFields } from "../recorded-audio/profile";
import { RECORDED_AUDIO_STAGE_TEXTS } from "../recorded-audio/texts";
import type { StageMotionState } from "../stage-records";
import { describeDiagnostic } from "./describe-diagnostic";
import { NOTE_TEXTS, NOT_LIVE_PURPOSES, OTHER_PURPOSE, PANEL_TEXTS, SETTINGS_TEXTS, TRANSPORT_TEXTS } from "./panel-texts";

/** The stage's choices the panel shows besides its motion state. */
export interface StageSettings {
  readonly display: StageDisplay;
  readonly viewAngle: ViewAngle;
  readonly faceFocus: boolean;
  /** Whether the stage has a catalog client to read again. */
  readonly catalogClient: boolean;
}

export interface PanelButton {
  readonly label: string;
  readonly enabled: boolean;
}

export interface LegendEntry {
  readonly colour: string;
  readonly label: string;
}

export interface PanelNote {
  /** Names the note (stable across renders). */
  readonly key: string;
  readonly text: string;
  /** The source face view's region legend, under the note that introduces it. */
  readonly legend?: readonly LegendEntry[];
}

export interface SourceCard {
  /** The installed models by display name; empty hides the choice. */
  readonly models: ReadonlyArray<{ readonly id: string; readonly label: string }>;
  readonly selectedId: string | null;
  readonly choiceEnabled: boolean;
  /** The catalog reload, when the stage has a catalog client. */
  readonly reload: PanelButton | null;
  readonly cancelShown: boolean;
}

export interface MotionCard {
  readonly localOnnx: PanelButton;
  readonly recordedAudio: PanelButton;
  readonly recordedReplay: PanelButton;
  readonly controlledPcm: PanelButton;
  readonly playPause: PanelButton;
  readonly stop: PanelButton;
  readonly previous: PanelButton;
  readonly next: PanelButton;
  readonly slider: { readonly max: number; readonly value: number; readonly enabled: boolean };
  readonly readout: string;
}

export interface NumberField {
  readonly label: string;
  readonly min: number;
  readonly max: number;
}

export interface LocalSettings {
  readonly fields: LocalProfileFields;
  readonly bodyStyle: NumberField;
  readonly faceStyle: NumberField;
  readonly seed: NumberField;
  readonly steps: string;
  /** Whether the parsed fields are the reference values or an experiment; null when they do not
   *  parse. */
  readonly profileNote: string | null;
  /** "配置无效：" and the parse error, or null. */
  readonly invalid: string | null;
}

export interface Transport {
  readonly sourceLabel: string;
  /** The play/pause button: its accessible label, its text and whether it may be pressed. */
  readonly playPause: PanelButton & { readonly text: string };
  readonly stop: PanelButton;
}

export interface PanelModel {
  readonly presentation: StagePresentation;
  /** The local generation profile's fields as typed (the recorded-audio source starts with them). */
  readonly profileFields: LocalProfileFields;
  /** The control panel (blocks 2 to 7) is shown. */
  readonly controls: boolean;
  /** The device preview's display name, in the panel presentation; else null. */
  readonly preview: { readonly displayName: string } | null;
  readonly sourceCard: SourceCard | null;
  readonly displayCard: Pick<StageSettings, "display" | "viewAngle" | "faceFocus"> | null;
  readonly motionCard: MotionCard | null;
  readonly settings: LocalSettings | null;
  readonly notes: readonly PanelNote[];
  readonly transport: Transport | null;
}

const REFERENCE = DEFAULT_CHARACTER.onnxDemo.generationConfig;
// The reference values as the labels fill them in.
const REFERENCE_VALUES: Readonly<Record<string, number>> = { ...REFERENCE };

/** The fields of the local generation profile before the user edits them: no text, and the
 *  registry's reference values. */
export const INITIAL_PROFILE_FIELDS: LocalProfileFields = Object.freeze({
  prompt: "",
  bodyStyle: String(REFERENCE.bodyStyle),
  faceStyle: String(REFERENCE.faceStyle),
  seed: String(REFERENCE.seed),
});

const RECORDED_SOURCES: ReadonlySet<string> = new Set(["recorded-replay", "recorded-audio-onnx"]);

/** What the motion state implies, computed once for the whole panel. */
interface Flags {
  readonly pcm: boolean;
  readonly live: boolean;
  readonly inferring: boolean;
  readonly preparing: boolean;
  /** Stopped with nothing loading, no PCM and no inference: nothing for stop to end. */
  readonly idle: boolean;
}

function flagsOf(motion: StageMotionState): Flags {
  const preparing = motion.audioStatus === "preparing";
  const inferring = preparing || motion.audioStatus === "inferencing";
  const pcm = motion.pcmActive;
  return {
    pcm,
    live: motion.liveMotionActive,
    inferring,
    preparing,
    idle: motion.phase === "stopped" && !motion.loading && !pcm && !inferring,
  };
}

const button = (label: string, enabled: boolean): PanelButton => ({ label, enabled });

function sourceLabel(source: string): string {
  return isMotionSource(source) ? motionSourceInfo(source).label : source;
}

function playStateText(phase: string): string {
  return phase === "playing" ? PANEL_TEXTS.playing : phase === "paused" ? PANEL_TEXTS.paused : PANEL_TEXTS.stopped;
}

function motionCard(motion: StageMotionState, flags: Flags): MotionCard {
  const { pcm, live, inferring, preparing } = flags;
  const stepping = motion.frameCount > 0 && !pcm && !inferring && !motion.audioLive && !live;
  return {
    localOnnx: button(PANEL_TEXTS.localOnnx, !live),
    recordedAudio: button(PANEL_TEXTS.recordedAudio, !inferring && !live),
    recordedReplay: button(PANEL_TEXTS.recordedReplay, !live),
    controlledPcm: button(pcm ? PANEL_TEXTS.pcmStop : PANEL_TEXTS.pcmStart, !live),
    playPause: button(motion.playing ? PANEL_TEXTS.pause : PANEL_TEXTS.play, motion.loaded && !pcm && !preparing && !live),
    stop: button(inferring ? PANEL_TEXTS.cancelInference : PANEL_TEXTS.stop, !live && !flags.idle),
    previous: button(PANEL_TEXTS.previous, stepping),
    next: button(PANEL_TEXTS.next, stepping),
    slider: { max: Math.max(motion.frameCount - 1, 0), value: motion.frameIndex, enabled: stepping },
    readout:
      motion.frameCount === 0
        ? fillLine(PANEL_TEXTS.readout, { frame: 0, count: 0 })
        : fillLine(PANEL_TEXTS.readout, { frame: motion.frameIndex + 1, count: motion.frameCount }),
  };
}

function localSettings(fields: LocalProfileFields): LocalSettings {
  let profileNote: string | null = null;
  let invalid: string | null = null;
  try {
    const profile = parseLocalProfile(fields);
    profileNote = isReferenceConfig(profile) ? SETTINGS_TEXTS.reference : SETTINGS_TEXTS.experimental;
  } catch (failure) {
    invalid = RECORDED_AUDIO_STAGE_TEXTS.profileInvalid + (failureText(failure) ?? "");
  }
  const limits = GENERATION_CONFIG_LIMITS;
  return {
    fields,
    bodyStyle: { label: fillLine(SETTINGS_TEXTS.bodyStyle, REFERENCE_VALUES), min: 0, max: limits.maxBodyStyle },
    faceStyle: { label: fillLine(SETTINGS_TEXTS.faceStyle, REFERENCE_VALUES), min: 0, max: limits.maxFaceStyle },
    seed: { label: fillLine(SETTINGS_TEXTS.seed, REFERENCE_VALUES), min: limits.minSeed, max: limits.maxSeed },
    steps: fillLine(SETTINGS_TEXTS.stepsValue, REFERENCE_VALUES),
    profileNote,
    invalid,
  };
}

function audioNote(motion: StageMotionState): string {
  switch (motion.audioStatus) {
    case "preparing":
      return NOTE_TEXTS.audioPreparing;
    case "inferencing":
      return motion.phase === "playing"
        ? NOTE_TEXTS.audioPlaying
        : motion.phase === "paused"
          ? NOTE_TEXTS.audioPaused
          : NOTE_TEXTS.audioFirstWindow;
    case "failed":
      return NOTE_TEXTS.audioFailed + describeDiagnostic(motion.audioProblem ?? "");
    default:
      return motion.audioEnded ? NOTE_TEXTS.audioEnded : NOTE_TEXTS.audioComplete;
  }
}

function notes(view: Extract<StageView, { kind: "ready" }>, motion: StageMotionState, display: StageDisplay, flags: Flags): PanelNote[] {
  const list: PanelNote[] = [];
  const note = (key: string, text: string, legend?: readonly LegendEntry[]) => list.push(legend ? { key, text, legend } : { key, text });
  const { source } = motion;

  if (flags.pcm) {
    note("pcm", NOTE_TEXTS.pcmActive);
  }
  note(
    "source",
    NOTE_TEXTS.sourcePrefix +
      (motion.loaded ? sourceLabel(source) : NOTE_TEXTS.notLoaded) +
      NOTE_TEXTS.separator +
      playStateText(motion.phase) +
      (motion.loading ? NOTE_TEXTS.loading : ""),
  );
  if (display === "source") {
    const detail =
      source === "live-meeting-onnx"
        ? NOTE_TEXTS.sourceSpaceLive
        : source === "recorded-audio-onnx"
          ? NOTE_TEXTS.sourceSpaceRecordedAudio
          : NOTE_TEXTS.sourceSpaceOther;
    note("source-space", NOTE_TEXTS.sourceSpace + detail);
  }
  if (flags.live) {
    note("live", NOTE_TEXTS.live);
  } else if (source === "live-meeting-onnx") {
    note("live-done", fillLine(NOTE_TEXTS.liveDone, { "frame count": motion.frameCount }));
  } else {
    const purpose = Object.hasOwn(NOT_LIVE_PURPOSES, source) ? NOT_LIVE_PURPOSES[source]! : OTHER_PURPOSE;
    note("not-live", NOTE_TEXTS.notLivePrefix + purpose + NOTE_TEXTS.notLiveSuffix);
  }
  if (motion.audioStatus !== "idle") {
    note("audio", audioNote(motion));
  }
  if (motion.audioUnderrun) {
    note("underrun", NOTE_TEXTS.underrun);
  }
  if (typeof motion.audioReport === "string" && motion.audioReport !== "") {
    note("audio-report", motion.audioReport);
  }
  if (source === "recorded-audio-onnx") {
    note("recorded-audio", NOTE_TEXTS.recordedAudioSource);
  }
  if (motion.faceChannels) {
    note("face", fillLine(NOTE_TEXTS.faceShared, { frame: motion.frameIndex + 1 }));
    if (motion.phase === "stopped" && !flags.pcm) {
      note("face-idle", NOTE_TEXTS.faceIdle);
    }
    if (display === "source") {
      note("face-legend", NOTE_TEXTS.faceLegend, Object.values(FACE_REGIONS));
    }
  } else {
    note("face", NOTE_TEXTS.faceMissing);
  }
  if (motion.faceDisabled) {
    note("face-disabled", NOTE_TEXTS.faceDisabled);
  }
  if (motion.faceProblem !== null) {
    note("face-problem", NOTE_TEXTS.faceProblem + describeDiagnostic(motion.faceProblem));
  }
  if (!motion.available) {
    note("unavailable", NOTE_TEXTS.unavailable + describeDiagnostic(motion.problem ?? NOTE_TEXTS.noHumanoid));
  } else if (motion.problem !== null) {
    note("problem", NOTE_TEXTS.problem + describeDiagnostic(motion.problem));
  }
  note("digest", fillLine(NOTE_TEXTS.digest, { hashPrefix: view.hashPrefix, metaVersion: view.metaVersion }));
  return list;
}

function transport(motion: StageMotionState, flags: Flags): Transport | null {
  const recorded = motion.loaded && RECORDED_SOURCES.has(motion.source);
  if (flags.pcm || flags.live || !(flags.preparing || recorded)) {
    return null;
  }
  const busy = flags.preparing || motion.loading;
  return {
    sourceLabel: flags.preparing ? TRANSPORT_TEXTS.preparingSource : sourceLabel(motion.source),
    playPause: {
      label: motion.playing ? TRANSPORT_TEXTS.pauseLabel : TRANSPORT_TEXTS.playLabel,
      text: busy ? TRANSPORT_TEXTS.preparing : motion.playing ? PANEL_TEXTS.pause : PANEL_TEXTS.play,
      enabled: motion.loaded && !busy,
    },
    stop: button(flags.inferring ? PANEL_TEXTS.cancelInference : PANEL_TEXTS.stop, !flags.idle),
  };
}

/** The panel for the stage's state. `profileFields` are the local generation profile as typed. */
export function panelModel(
  viewState: StageView,
  motionState: StageMotionState,
  stageSettings: StageSettings,
  catalogEntries: readonly AvatarCatalogEntry[],
  selectedId: string | null,
  profileFields: LocalProfileFields,
  presentation: StagePresentation,
  controlsVisible: boolean,
): PanelModel {
  const controls = presentation === "panel" || controlsVisible;
  const ready = viewState.kind === "ready" ? viewState : null;
  const flags = flagsOf(motionState);
  const selected = catalogEntries.find((entry) => entry.assetId === selectedId);
  const fatal = viewState.kind === "fatal";
  const loading = viewState.kind === "loading";
  return {
    presentation,
    profileFields,
    controls,
    preview:
      presentation === "panel"
        ? { displayName: selected !== undefined && selected.displayName !== "" ? selected.displayName : PANEL_TEXTS.defaultName }
        : null,
    sourceCard: controls
      ? {
          models: catalogEntries.map((entry) => ({ id: entry.assetId, label: entry.displayName })),
          selectedId: selected === undefined ? null : selectedId,
          choiceEnabled: !fatal,
          reload: stageSettings.catalogClient ? button(PANEL_TEXTS.reload, !fatal && !loading) : null,
          cancelShown: loading,
        }
      : null,
    displayCard:
      controls && ready !== null
        ? { display: stageSettings.display, viewAngle: stageSettings.viewAngle, faceFocus: stageSettings.faceFocus }
        : null,
    motionCard: controls && ready !== null ? motionCard(motionState, flags) : null,
    settings: controls && ready !== null && motionState.ivraAvailable ? localSettings(profileFields) : null,
    notes: controls && ready !== null ? notes(ready, motionState, stageSettings.display, flags) : [],
    transport: presentation === "stage" && ready !== null ? transport(motionState, flags) : null,
  };
}
