// Entry of the test-only harness page: exposes the page modules the browser tests drive on
// `window.harness`, and mounts the component the location hash names.
import "../../src/main.css";
import { createAnimationFixtureClient } from "../../clients/animation/fixture-client";
import { AnimationPcmClient } from "../../clients/animation/pcm-client";
import { createRecordedHistoryReader } from "../../clients/animation/recorded-history";
import { invoke, isDesktopShell, registerCallback, unregisterCallback } from "../../clients/bridge";
import { MicCapture, SILENCE_FRAME_BASE64 } from "../../clients/mic/mic-capture";
import { DEFAULT_CHARACTER } from "../../clients/shared-data";
import { DirectSessionController } from "../../conversation/controller/controller";
import { DirectSessionConnection } from "../../conversation/direct-session/connection";
import { abortableWait } from "../../conversation/direct-session/abortable-wait";
import { AnswerPlayback } from "../../conversation/answer-playback";
import { PoseFeed } from "../../clients/animation/pose-feed";
import type { MountControls } from "./harness";
import * as mountModule from "./mounts";
import { composer, mounts, pauses } from "./mounts";
import { runTool, toolsState } from "../../clients/tool-registry";
import { recordingStage } from "./recording-stage";
import { authStates, harnessServices } from "./services";
import { stageHarness } from "./stage";
import { avatarStageHarness } from "./avatar-stage";

const name = location.hash.slice(1);
const mount = Object.hasOwn(mounts, name) ? mounts[name] : undefined;
const root = document.getElementById("root");
const controls: MountControls | undefined =
  mount !== undefined && root !== null ? mount(root) : undefined;

function mounted(): MountControls {
  if (controls === undefined) {
    throw new Error(`harness: nothing is mounted for "${location.hash}"`);
  }
  return controls;
}

function current() {
  if (mountModule.outputSwitch === null) {
    throw new Error("harness: the main shell made no output switch");
  }
  return mountModule.outputSwitch;
}

window.harness = {
  bridge: { isDesktopShell, invoke, registerCallback, unregisterCallback },
  animation: {
    pcmClient: () => new AnimationPcmClient(invoke, isDesktopShell),
    fixtureClient: () => createAnimationFixtureClient(invoke, isDesktopShell),
    historyReader: () => createRecordedHistoryReader(invoke, isDesktopShell),
    generationConfig: DEFAULT_CHARACTER.onnxDemo.generationConfig,
    PoseFeed,
  },
  mic: {
    createCapture: (send, onFailure) => new MicCapture({ send, onFailure }),
    silence: SILENCE_FRAME_BASE64,
  },
  stage: stageHarness,
  avatarStage: avatarStageHarness,
  mounted: controls !== undefined ? name : null,
  setProps: (props) => mounted().setProps(props),
  remount: () => mounted().remount(),
  conversation: { DirectSessionConnection, DirectSessionController, abortableWait },
  pageServices: harnessServices,
  authStates,
  pauses,
  composer,
  outputSwitch: {
    publish: (state) => current().publish(state),
    record: () => current().record(),
  },
  tools: { runTool, toolsState },
  answerPlayback: (stage, options) => new AnswerPlayback(stage, options),
  recordingStage,
};
