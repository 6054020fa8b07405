// The harness page's character stage ("#avatar-stage"): AvatarStage over the bridge's avatar
// catalog in a sized box and a button for the stage's play, with what it reports and its core kept
// for the browser tests.
import { useLayoutEffect, useMemo, useRef } from "react";
import * as THREE from "three";
import { AvatarCatalogClient } from "../../clients/avatar/catalog-client";
import { invoke } from "../../clients/bridge";
import { AvatarStage, type AvatarStageProps } from "../../stage/character/AvatarStage";
import type { OutputFrameSource, OutputPort } from "../../stage/output/output-producer";
import { createStageCore } from "../../stage/character/stage-core";
import { pcmToneSource } from "../../stage/motion/pcm-tone";
import type { WiringReport } from "../../stage/character/wiring-report";
import type { Framing } from "../../stage/frame/framing";
import type { LiveMotionStage, StageCore } from "../../stage/stage-records";

export interface AvatarStageHarness {
  readonly three: typeof THREE;
  /** The mounted stage's core, or null. */
  core(): StageCore | null;
  /** Every value `onReady` received, in order. */
  readonly ready: boolean[];
  /** Every view kind the stage showed, in order. */
  readonly views: string[];
  /** The live motion handle the stage handed out, or null before it or after its withdrawal. */
  liveStage: LiveMotionStage | null;
  /** Every wiring report the stage told, in order (undefined for "no motion available"). */
  readonly wiring: Array<WiringReport | undefined>;
  /** Calls the release the stage registered last; resolves with it. */
  release(): Promise<void>;
  /** Whether the last release called has resolved. */
  released: boolean;
  /** Commits `body` (and `face`) to the mounted stage's store as a recorded replay and starts it
   *  through the entry transition. */
  playReplay(body: readonly number[], face: readonly number[] | null): void;
  /** The device output's port the stage handed out last, or null (panel presentation). */
  outputPort(): OutputPort | null;
  /** The frame source the stage built last for its producer, or null. */
  frameSource(): OutputFrameSource | null;
}

let current: StageCore | null = null;
/** The interval of the controlled PCM tone's chunks for the cores made from now on (the mount's
 *  `toneIntervalMs`), or null for the tone's own pace. */
let toneIntervalMs: number | null = null;
let registered: (() => Promise<void>) | null = null;
let outputPort: OutputPort | null = null;
let frameSource: OutputFrameSource | null = null;

export const avatarStageHarness: AvatarStageHarness = {
  three: THREE,
  core: () => current,
  ready: [],
  views: [],
  liveStage: null,
  wiring: [],
  async release() {
    if (registered === null) {
      throw new Error("harness: no stage is registered");
    }
    avatarStageHarness.released = false;
    await registered();
    avatarStageHarness.released = true;
  },
  released: false,
  playReplay(body, face) {
    const core = current!;
    const { playback } = core.stage;
    const committed = playback.commit(
      playback.beginRequest(),
      Float32Array.from(body),
      "recorded-replay",
      face === null ? undefined : Float32Array.from(face),
    );
    if (!committed) {
      throw new Error("harness: the replay was not committed");
    }
    core.beginMotionEntry();
  },
  outputPort: () => outputPort,
  frameSource: () => frameSource,
};

const keepCore: typeof createStageCore = (options) => {
  const makeSource = options.outputFrameSource;
  const interval = toneIntervalMs;
  current = createStageCore({
    ...options,
    ...(interval !== null && {
      sources: {
        ...options.sources,
        pcmAudio: (onChunk) =>
          pcmToneSource(onChunk, {
            setInterval: (run) => setInterval(run, interval),
            clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
          }),
      },
    }),
    ...(makeSource && {
      outputFrameSource: (parts) => {
        frameSource = makeSource(parts);
        return frameSource;
      },
    }),
    onView: (view) => {
      avatarStageHarness.views.push(view.kind);
      options.onView?.(view);
    },
  });
  return current;
};

const onOwner = (release: () => Promise<void>) => {
  registered = release;
  return () => {
    if (registered === release) {
      registered = null;
    }
  };
};

export function AvatarStageMount(props: Readonly<Record<string, unknown>>) {
  const box = useRef<HTMLDivElement>(null);
  // Read by the next core the stage makes, at its mount.
  toneIntervalMs = typeof props.toneIntervalMs === "number" ? props.toneIntervalMs : null;
  const assets = useMemo(() => new AvatarCatalogClient(invoke), []);
  const width = typeof props.width === "number" ? props.width : 320;
  const height = typeof props.height === "number" ? props.height : 240;
  // Sizes go through the CSSOM: the page's policy lets no style attribute through.
  useLayoutEffect(() => {
    box.current?.style.setProperty("width", `${width}px`);
    box.current?.style.setProperty("height", `${height}px`);
  }, [width, height]);
  return (
    <>
      <div ref={box} data-harness="avatar-stage-box">
        <AvatarStage
          assets={assets}
          presentation={props.presentation === "panel" ? "panel" : "stage"}
          controlsVisible={false}
          framing={(props.framing === "portrait" ? "portrait" : "full") satisfies Framing}
          onReady={(ready) => avatarStageHarness.ready.push(ready)}
          onLiveMotionStage={(handle) => (avatarStageHarness.liveStage = handle ?? null)}
          onWiring={(report) => avatarStageHarness.wiring.push(report)}
          onOwner={onOwner}
          onOutputPort={(port) => {
            outputPort = port;
            if (typeof props.onOutputPort === "function") {
              (props.onOutputPort as (port: OutputPort | null) => void)(port);
            }
          }}
          createCore={keepCore}
          {...(typeof props.renderPreview === "function" && { renderPreview: props.renderPreview as NonNullable<AvatarStageProps["renderPreview"]> })}
        />
      </div>
      {/* A user gesture for the stage's play, so that its audio may start. */}
      <button type="button" data-harness="avatar-stage-play" onClick={() => current?.operations.playPause()}>
        play
      </button>
    </>
  );
}
