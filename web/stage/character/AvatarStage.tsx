// The character on the page: a full-size three.js view of the catalog's default model, paced by
// the native frame clock inside the desktop shell (the window's animation frames outside it). The
// stage's work is the core's; this component owns the renderer, the viewport, the animation frames
// and the registration with its host, and renders the control panel around the viewport.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { SRGBColorSpace, WebGLRenderer } from "three";
import { invoke, isDesktopShell } from "../../clients/bridge";
import { createAvatarFrameClock } from "../frame/frame-clock";
import type { Framing } from "../frame/framing";
import { createOffscreenOutput } from "../output/offscreen-output";
import type { OutputPort } from "../output/output-producer";
import { TessaryPreviewPanel } from "../output/TessaryPreviewPanel";
import { StageControls } from "../panel/StageControls";
import {
  INITIAL_MOTION_STATE,
  type LiveMotionStage,
  type StageAssets,
  type StageCore,
  type StageMotionState,
} from "../stage-records";
import { createStageCore, type StageCoreOptions } from "./stage-core";
import { STAGE_TEXTS, statusText, type StagePresentation, type StageView } from "./stage-texts";
import type { WiringReport } from "./wiring-report";

export interface AvatarStageProps {
  /** The avatar catalog client; the catalog is loaded whenever it changes. */
  readonly assets: StageAssets | null;
  readonly presentation?: StagePresentation;
  /** In the stage presentation, false hides the control panel. */
  readonly controlsVisible?: boolean;
  readonly framing?: Framing;
  readonly onAssetLabel?: (label: string | undefined) => void;
  readonly onIdleAvailable?: (available: boolean) => void;
  readonly onReady?: (ready: boolean) => void;
  /** The wiring report while a motion is available, else undefined. */
  readonly onWiring?: (report: WiringReport | undefined) => void;
  /** Receives the live motion handle once, and undefined on unmount. */
  readonly onLiveMotionStage?: (handle: LiveMotionStage | undefined) => void;
  /** Receives the stage's release, which resolves once the frame clock's owner is closed; answers
   *  the registration's withdrawal. */
  readonly onOwner?: (release: () => Promise<void>) => () => void;
  /** In the panel presentation: the device output's port for the preview, null when it is gone. */
  readonly onOutputPort?: (port: OutputPort | null) => void;
  /** Builds the core; the harness passes one that keeps it for the browser tests. */
  readonly createCore?: (options: StageCoreOptions) => StageCore;
  /** The panel presentation's device preview for the model's display name; the harness that
   *  shows the preview beside the stage passes one that draws nothing. */
  readonly renderPreview?: (port: OutputPort | null, displayName: string) => ReactNode;
}

const devicePreview = (port: OutputPort | null, displayName: string) => (
  <TessaryPreviewPanel port={port} visible displayName={displayName} />
);

// Only one frame-clock owner may exist: a stage mounted while an earlier one of this page is
// still being released starts pacing once that release is over.
let lastRelease: Promise<void> = Promise.resolve();

export function AvatarStage(props: AvatarStageProps) {
  const { assets, presentation = "panel", controlsVisible = true, framing = "full", renderPreview = devicePreview } = props;
  const viewportRef = useRef<HTMLDivElement>(null);
  const coreRef = useRef<StageCore | null>(null);
  const latest = useRef(props);
  latest.current = props;
  const [view, setView] = useState<StageView>({ kind: "idle" });
  const [core, setCore] = useState<StageCore | null>(null);
  const [motion, setMotion] = useState<StageMotionState>(INITIAL_MOTION_STATE);
  const [outputPort, setOutputPort] = useState<OutputPort | null>(null);
  const mountedWith = useRef({ presentation, framing });

  useEffect(() => {
    const viewport = viewportRef.current;
    if (viewport === null) {
      return undefined;
    }
    let renderer: WebGLRenderer;
    try {
      renderer = new WebGLRenderer({ antialias: true, alpha: true });
    } catch {
      setView({ kind: "fatal", message: STAGE_TEXTS.noRenderer });
      return undefined;
    }
    renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
    renderer.outputColorSpace = SRGBColorSpace;
    renderer.domElement.className = "block h-full w-full";
    viewport.append(renderer.domElement);

    let frameId: number | null = null;
    const stopFrames = () => {
      if (frameId !== null) {
        cancelAnimationFrame(frameId);
        frameId = null;
      }
    };
    const core = (latest.current.createCore ?? createStageCore)({
      renderer: {
        setSize: (width, height) => renderer.setSize(width, height, false),
        render: (scene, camera) => renderer.render(scene, camera),
        dispose: () => renderer.dispose(),
        forceContextLoss: () => renderer.forceContextLoss(),
      },
      frameClock: isDesktopShell() ? createAvatarFrameClock(invoke) : null,
      presentation: mountedWith.current.presentation,
      framing: mountedWith.current.framing,
      isHidden: () => document.hidden,
      outputFrameSource: (parts) =>
        createOffscreenOutput(renderer, parts.scene, parts.camera, parts.modelRoot, parts.overlays, parts.configureCamera, parts.profile),
      onOutputPort: (port) => {
        setOutputPort(port);
        latest.current.onOutputPort?.(port);
      },
      onView: setView,
      onMotionState: setMotion,
      onAssetLabel: (label) => latest.current.onAssetLabel?.(label),
      onIdleAvailable: (available) => latest.current.onIdleAvailable?.(available),
      onReady: (ready) => latest.current.onReady?.(ready),
      onWiring: (report) => latest.current.onWiring?.(report),
      onLiveMotionStage: (handle) => latest.current.onLiveMotionStage?.(handle),
      onDispose: () => {
        stopFrames();
        renderer.domElement.remove();
      },
    });
    coreRef.current = core;
    setCore(core);

    const measure = () => core.resize(viewport.clientWidth, viewport.clientHeight);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(viewport);
    core.stage.observer = observer;

    const tick = () => {
      frameId = requestAnimationFrame(tick);
      core.stage.frameId = frameId;
      core.windowFrame();
    };
    frameId = requestAnimationFrame(tick);
    const previous = lastRelease;
    void previous.then(() => core.start());

    const release = () => core.dispose();
    lastRelease = previous.then(() => core.whenDisposed);
    const unregister = latest.current.onOwner?.(release);
    return () => {
      unregister?.();
      coreRef.current = null;
      setCore(null);
      void release();
    };
  }, []);

  useEffect(() => {
    void coreRef.current?.setAssets(assets);
  }, [assets]);

  useEffect(() => {
    coreRef.current?.setFraming(framing);
  }, [framing]);

  const hidden = presentation === "stage" && view.kind === "ready";
  return (
    <StageControls
      core={core}
      view={view}
      motion={motion}
      presentation={presentation}
      controlsVisible={controlsVisible}
      catalogClient={assets !== null}
      preview={(displayName) => renderPreview(outputPort, displayName)}
    >
      <div ref={viewportRef} className="absolute inset-0" data-stage-canvas="" />
      <p role="status" aria-live="polite" data-state={view.kind} className={hidden ? "sr-only" : "absolute bottom-2 left-2 text-sm text-slate-300"}>
        {statusText(view, presentation)}
      </p>
    </StageControls>
  );
}
