// The character stage's device output: one output producer per loaded model, fed by the stage's
// present step, its port handed to the preview, and the stage's frame-owner events and timings
// noted for the producer report. Only the panel presentation has it.
import { Vector3, type Object3D, type PerspectiveCamera, type Scene } from "three";
import type { OutputFormat } from "../../clients/device/output-format";
import { currentTransition } from "../idle/motion-transition";
import type { StageRecord } from "../stage-records";
import { createOutputCamera, type OutputCamera } from "./output-camera";
import {
  createOutputProducer,
  type NativeFrame,
  type OutputFrameSource,
  type OutputPort,
  type OutputProducer,
  type OutputSourceName,
} from "./output-producer";
import { createTimingProfile, type TimingProfile } from "./timing-profile";

/** What a frame source is built on: the stage's scene seen by the output camera, the model shown
 *  in it and the overlays kept out of it. */
export interface OutputFrameParts {
  readonly scene: Scene;
  readonly camera: PerspectiveCamera;
  readonly modelRoot: Object3D;
  readonly overlays: readonly Object3D[];
  readonly configureCamera: (format: OutputFormat) => void;
  readonly profile: TimingProfile;
}

/** Builds the frame source of a new producer (the offscreen renderer on the page). */
export type OutputFrameSourceFactory = (parts: OutputFrameParts) => OutputFrameSource;

export interface StageOutputOptions {
  readonly stage: StageRecord;
  readonly frameSource: OutputFrameSourceFactory;
  /** Told the port of each new producer, and null whenever the last one handed out is gone. */
  readonly onOutputPort?: ((port: OutputPort | null) => void) | undefined;
  /** Milliseconds that never go back (the page's since its start unless given). */
  readonly clock?: (() => number) | undefined;
}

export interface StageOutput {
  /** An animation frame of the window, or a native clock frame with its answer. */
  observe(kind: "raf" | "native", nativeFrame?: NativeFrame): void;
  /** A native clock pull: how long the call took and how long the native side waited (µs). */
  pulled(pullMs: number, waitUs: number): void;
  /** Runs one frame step, noting it and timing it without its present. */
  frame(step: () => void): void;
  /** The present step: `render` draws the main view (null while the page is hidden); then the
   *  producer is made, fed or let go of. */
  present(render: (() => void) | null): void;
  /** The model is going: the producer is closed and the preview loses its port. */
  unload(): void;
}

/** What the stage shows this frame, as the output frames name it. */
export function outputSourceOf(stage: StageRecord): OutputSourceName {
  if (currentTransition(stage) !== null) {
    return "display-transition";
  }
  const store = stage.playback.snapshot();
  if (stage.display === "avatar" && store.phase !== "stopped") {
    return store.source;
  }
  return stage.idlePlayer !== null ? "embedded-idle" : "rest-pose";
}

/** The bone the output camera follows: the raw hips, or the model's root without them. */
function anchorOf(stage: StageRecord): Object3D | null {
  const vrm = stage.loaded?.vrm;
  return vrm === undefined ? null : (vrm.humanoid.getRawBoneNode("hips") ?? vrm.scene);
}

export function createStageOutput(options: StageOutputOptions): StageOutput {
  const { stage } = options;
  const clock = options.clock ?? (() => performance.now());
  let producer: OutputProducer | null = null;
  let producerGeneration = -1;
  let outputCamera: OutputCamera | null = null;
  let portHanded = false;
  /** A generation whose producer could not be made: it stays without output. */
  let failedGeneration = -1;
  /** The present's share of the frame step that is running. */
  let presentMs = 0;
  const anchor = new Vector3();

  const withdrawPort = () => {
    if (portHanded) {
      portHanded = false;
      options.onOutputPort?.(null);
    }
  };

  const closeProducer = () => {
    producer?.close();
    outputCamera = null;
    withdrawPort();
  };

  const makeProducer = () => {
    const loaded = stage.loaded!;
    const generation = stage.generation;
    try {
      const camera = createOutputCamera(stage.bounds!, anchorOf(stage)!.getWorldPosition(anchor));
      const profile = createTimingProfile();
      const overlays: Object3D[] = [stage.sourceLines, stage.sourceFace].flatMap((view) => (view === null ? [] : [view.object]));
      const source = options.frameSource({
        scene: stage.scene,
        camera: camera.camera,
        modelRoot: loaded.vrm.scene,
        overlays,
        configureCamera: camera.configure,
        profile,
      });
      producer = createOutputProducer(source, generation, clock, undefined, undefined, profile);
      producerGeneration = generation;
      outputCamera = camera;
    } catch {
      failedGeneration = generation;
      return;
    }
    portHanded = true;
    options.onOutputPort?.(producer.port);
  };

  const feed = (running: OutputProducer) => {
    try {
      outputCamera!.follow(anchorOf(stage)!.getWorldPosition(anchor));
      running.tick(outputSourceOf(stage), stage.playback.snapshot().frameIndex);
    } catch {
      running.close();
    }
  };

  return {
    observe(kind, nativeFrame) {
      producer?.observeOwner(kind, stage.generation, nativeFrame);
    },

    pulled(pullMs, waitUs) {
      producer?.profile.add("nativePull", pullMs);
      producer?.profile.add("nativePaceWait", waitUs / 1000);
    },

    frame(step) {
      // A producer made by this step's present did not see the step begin.
      const observing = producer;
      observing?.observeOwner("update", stage.generation);
      const began = clock();
      presentMs = 0;
      step();
      observing?.profile.add("roleUpdate", clock() - began - presentMs);
    },

    present(render) {
      const began = clock();
      try {
        producer?.observeOwner("output", stage.generation);
        if (render !== null) {
          const renderBegan = clock();
          render();
          producer?.profile.add("mainRender", clock() - renderBegan);
        }
        if (stage.loaded === null || stage.bounds === null) {
          return;
        }
        if (producer !== null && producerGeneration !== stage.generation) {
          closeProducer();
          if (!producer.released()) {
            return;
          }
          producer = null;
        }
        if (producer === null) {
          if (failedGeneration !== stage.generation) {
            makeProducer();
          }
          return;
        }
        if (producer.port.snapshot().phase === "running") {
          feed(producer);
        }
      } finally {
        presentMs += clock() - began;
      }
    },

    unload() {
      closeProducer();
    },
  };
}
