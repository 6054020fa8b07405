// What the harness page offers the browser tests, on `window.harness`.
import type { AnimationFixtureClient } from "../../clients/animation/fixture-client";
import type { AnimationPcmClient } from "../../clients/animation/pcm-client";
import type { RecordedHistoryReader } from "../../clients/animation/recorded-history";
import type { AuthState } from "../../clients/auth/auth-client";
import type { InvokeArgs } from "../../clients/bridge";
import type { MicCapture, SendFrame } from "../../clients/mic/mic-capture";
import type { AvatarAssetProfile } from "../../clients/avatar/catalog";
import type { PageServices } from "../../clients/page-services";
import type { GenerationConfig } from "../../clients/shared-data";
import type { DirectSessionController } from "../../conversation/controller/controller";
import type { DirectSessionConnection } from "../../conversation/direct-session/connection";
import type { abortableWait } from "../../conversation/direct-session/abortable-wait";
import type { AnswerPlayback, AnswerPlaybackOptions } from "../../conversation/answer-playback";
import type { PoseFeed } from "../../clients/animation/pose-feed";
import type { LiveMotionStage } from "../../stage/stage-records";
import type { AvatarStageHarness } from "./avatar-stage";
import type { OutputModeState } from "../../clients/avatar/output-mode-switch";
import type { OutputSwitchRecord } from "./output-switch-double";
import type { StageRecord } from "./recording-stage";
import type {
  ApplyConfiguration,
  RestartConversation,
  StopConversation,
} from "../../conversation/conversation-application";
import type { runTool, toolsState } from "../../clients/tool-registry";
import type { describeLoadError } from "../../stage/vrm/load-error";
import type { loadVrm } from "../../stage/vrm/load-vrm";

/** What a component mount lets a test do. */
export interface MountControls {
  /** Changes some of the mounted component's inputs (plain values only) and renders at once. */
  setProps(props: Readonly<Record<string, unknown>>): void;
  /** Unmounts the component and mounts a fresh one with the same inputs. */
  remount(): void;
}

/** A 3D view in the stage mount's viewport. */
export interface StageView {
  readonly renderer: import("three").WebGLRenderer;
  readonly scene: import("three").Scene;
  readonly camera: import("three").PerspectiveCamera;
}

/** What the stage mount ("#stage") offers: build a scene in its viewport and load models into it. */
export interface StageHarness {
  readonly three: typeof import("three");
  /** A renderer filling the viewport on an opaque black ground (so that a model's silhouette can
   *  be told from it), and a scene with the stage's lights seen by the stage's camera. */
  createView(): StageView;
  readonly loadVrm: typeof loadVrm;
  readonly describeLoadError: typeof describeLoadError;
  /** The mount's sized element, or null when the stage is not mounted. */
  readonly viewport: HTMLElement | null;
  /** The model file of a catalog entry, read through the avatar catalog client over the bridge,
   *  and the asset profile the stage loads it against. */
  readModel(entry: unknown, signal?: AbortSignal): Promise<{ bytes: ArrayBuffer; profile: AvatarAssetProfile }>;
  /** Every blob URL created and revoked since the stage was mounted, in order; `onCreate` is told
   *  of each new one as it is made. */
  readonly urls: {
    readonly created: readonly string[];
    readonly revoked: readonly string[];
    onCreate: ((url: string) => void) | null;
  };
  /** Whatever a test keeps between its calls into the page. */
  readonly kept: Record<string, unknown>;
}

export interface Harness {
  /** The page bridge as page clients use it. */
  readonly bridge: {
    isDesktopShell(): boolean;
    invoke(command: string, args: InvokeArgs): Promise<unknown>;
    registerCallback(handler: (event: unknown) => void): number;
    unregisterCallback(id: number): void;
  };
  /** The animation clients over the page bridge. */
  readonly animation: {
    /** A new stream client; owner ids come from the page's one counter. */
    pcmClient(): AnimationPcmClient;
    fixtureClient(): AnimationFixtureClient;
    historyReader(): RecordedHistoryReader;
    /** The built-in character's generation config. */
    readonly generationConfig: GenerationConfig;
    readonly PoseFeed: typeof PoseFeed;
  };
  /** Microphone captures in the page's own audio environment. */
  readonly mic: {
    createCapture(send: SendFrame, onFailure: (code: string) => void): MicCapture;
    /** The text of a frame of silence. */
    readonly silence: string;
  };
  /** The stage mount's tools (its viewport and URL record only when "#stage" is mounted). */
  readonly stage: StageHarness;
  /** The character stage mount's record ("#avatar-stage"). */
  readonly avatarStage: AvatarStageHarness;
  /** The mount the location hash chose, or null. */
  readonly mounted: string | null;
  /** The chosen mount's controls; they throw when nothing is mounted. */
  setProps(props: Readonly<Record<string, unknown>>): void;
  remount(): void;
  /** The conversation modules, to be built by the tests over the page service record. */
  readonly conversation: {
    readonly DirectSessionConnection: typeof DirectSessionConnection;
    readonly DirectSessionController: typeof DirectSessionController;
    /** The connection's own timed wait, for a test that watches the waits it takes. */
    readonly abortableWait: typeof abortableWait;
  };
  /** The page service record over the bridge, built on the first call and kept after it. */
  pageServices(): PageServices;
  /** Every state its sign-in client published, in order. */
  readonly authStates: readonly AuthState[];
  /** Pauses of the conversation the update card asked for, held until the test settles them. */
  readonly pauses: {
    held(): number;
    /** Settles the oldest held pause: true confirms it, false fails it. */
    settle(confirmed: boolean): void;
  };
  /** The composer mount's recorded handlers. */
  readonly composer: {
    /** The handlers the composer bound last; throws while none is bound. */
    bound(): { apply: ApplyConfiguration; restart: RestartConversation; stop: StopConversation };
  };
  /** The main shell mount's output switch double (the one made last). */
  readonly outputSwitch: {
    publish(state: OutputModeState): void;
    record(): OutputSwitchRecord;
  };
  /** The page's developer tool registry. */
  readonly tools: { runTool: typeof runTool; toolsState: typeof toolsState };
  /** An answer playback for `stage` over the page bridge, with the page's defaults unless
   *  `options` say otherwise. */
  answerPlayback(stage: LiveMotionStage, options?: AnswerPlaybackOptions): AnswerPlayback;
  /** A stage that takes every call and records it. */
  recordingStage(): { stage: LiveMotionStage; record: StageRecord };
}

declare global {
  interface Window {
    harness: Harness;
  }
}
