// The motion sources the stage's control panel chooses besides the live answer: the local ONNX
// fixture run, the recorded replay and the controlled PCM test tone. Choosing one first ends the
// one before: the store is stopped (so no late answer of the old source can land), the drivers let
// go, the audio bridges are torn down, and the new source starts only once those teardowns are over.
import { createAnimationFixtureClient, type AnimationFixtureClient } from "../../clients/animation/fixture-client";
import { AnimationPcmClient } from "../../clients/animation/pcm-client";
import { invoke, isDesktopShell } from "../../clients/bridge";
import { failureText } from "../../clients/errors";
import { pcmToneSource } from "../motion/pcm-tone";
import { PlaybackPcmBridge, type AudioSubscription, type PcmBridgePort } from "../motion/playback-pcm-bridge";
import { NO_RECORDED_AUDIO, type RecordedAudioClients, type StageCore } from "../stage-records";
import { fixtureFailureText, TEARDOWN_FAILED_TEXT, type FixtureKind } from "./source-texts";

/** The controlled tone's input rate. */
export const CONTROLLED_PCM_RATE = 15000;

/** The stage as its sources work on it. */
export type SourceStage = Pick<StageCore, "stage" | "motion" | "tearDownAudio" | "teardowns" | "beginMotionEntry" | "halt">;

/** What the sources read and play; the page's own clients unless a test hands others. */
export interface SourceClients {
  readonly fixtures?: AnimationFixtureClient;
  /** The speech-animation port of the controlled PCM bridges. */
  readonly pcmPort?: PcmBridgePort;
  /** The controlled PCM's audio; the test tone unless given. */
  readonly pcmAudio?: AudioSubscription;
  /** The recorded-audio source's stream and playback; the page's own unless given. */
  readonly recordedAudio?: RecordedAudioClients;
}

export interface StageSources {
  /** Runs the local ONNX fixture and commits it; `play` starts it at once. `explicit` marks the
   *  choice as the user's (a later model load then runs nothing by itself). */
  localInference(play: boolean, explicit: boolean): Promise<void>;
  /** Reads the recorded replay and starts it through the entry transition. */
  recordedReplay(): Promise<void>;
  /** Starts the controlled PCM tone; while it runs, halts it and the whole motion. */
  toggleControlledPcm(): Promise<void>;
}

/** Ends whatever motion and audio ran before a source starts; answers the new source's store
 *  token. `explicit` marks the choice as the user's. */
export function endPreviousSource(
  core: Pick<SourceStage, "stage" | "motion" | "tearDownAudio">,
  explicit: boolean,
): number {
  const { stage, motion } = core;
  if (explicit) {
    stage.explicitSelection = true;
  }
  motion.clearMotionState();
  stage.playback.stop();
  motion.deactivateDrivers();
  core.tearDownAudio();
  return stage.playback.beginRequest();
}

export function createStageSources(core: SourceStage, clients: SourceClients = {}): StageSources {
  const { stage, motion } = core;
  const { playback } = stage;
  const fixtures = clients.fixtures ?? createAnimationFixtureClient(invoke, isDesktopShell);
  const pcmPort = clients.pcmPort ?? new AnimationPcmClient(invoke, isDesktopShell);
  const pcmAudio = clients.pcmAudio ?? ((onChunk) => pcmToneSource(onChunk));

  /** Fails a read whose token is still current, showing `problem` (nothing when null). */
  const failRead = (token: number, problem: string | null) => {
    if (playback.fail(token)) {
      motion.publish(problem === null ? {} : { problem });
    }
  };

  const readFixture = async (kind: FixtureKind, explicit: boolean, run: (token: number) => Promise<void>) => {
    if (stage.disposed || stage.loaded === null) {
      return;
    }
    const token = endPreviousSource(core, explicit);
    motion.publish(NO_RECORDED_AUDIO);
    try {
      await core.teardowns();
    } catch {
      failRead(token, TEARDOWN_FAILED_TEXT);
      return;
    }
    try {
      await run(token);
    } catch (failure) {
      failRead(token, fixtureFailureText(kind, failure));
    }
  };

  const localInference = (play: boolean, explicit: boolean) =>
    readFixture("local-inference", explicit, async (token) => {
      const result = await fixtures.runFixture();
      // A token gone stale means a newer source was chosen meanwhile: this run is dropped.
      if (!playback.commit(token, result.body, "local-inference")) {
        return;
      }
      if (play) {
        playback.play();
      }
      motion.publish();
    });

  const recordedReplay = () =>
    readFixture("recorded-replay", true, async (token) => {
      const replay = await fixtures.runReplay();
      const face = replay.form === "body-face" ? replay.face : undefined;
      if (!playback.commit(token, replay.body, "recorded-replay", face)) {
        return;
      }
      core.beginMotionEntry();
      motion.publish();
    });

  const toggleControlledPcm = async () => {
    if (stage.disposed || stage.loaded === null) {
      return;
    }
    if (stage.pcmBridge !== null) {
      core.halt();
      return;
    }
    const { loaded, generation } = stage;
    const token = endPreviousSource(core, true);
    const sameStage = () => !stage.disposed && stage.loaded === loaded && stage.generation === generation;
    const current = () => sameStage() && stage.pcmBridge === bridge;
    const bridge = new PlaybackPcmBridge({
      port: pcmPort,
      inputRate: CONTROLLED_PCM_RATE,
      target: {
        replaceBody(body) {
          if (current() && playback.commit(token, body, "playback-pcm")) {
            playback.play();
          }
        },
      },
    });
    let ended = false;
    const end = (problem: string) => {
      ended = true;
      core.tearDownAudio();
      playback.fail(token);
      playback.stop();
      motion.deactivateDrivers();
      motion.publish({ problem });
    };
    stage.pcmBridge = bridge;
    stage.pcmDetach = () => bridge.detach();
    stage.pcmUnsubscribe = bridge.subscribe((snapshot) => {
      if (snapshot.phase === "failed" && current()) {
        end(snapshot.error ?? "playback_pcm_failed");
      }
    });
    motion.publish({ ...NO_RECORDED_AUDIO, problem: null });

    try {
      await core.teardowns();
    } catch {
      if (current()) {
        end(TEARDOWN_FAILED_TEXT);
      }
      return;
    }
    if (!current()) {
      return;
    }
    try {
      await bridge.attach(pcmAudio);
    } catch (failure) {
      const problem = failureText(failure) || "animation_pcm_failed";
      if (current()) {
        end(problem);
      } else if (ended && sameStage()) {
        // The bridge's own failure ended it already; the start's reason is what the panel shows.
        motion.publish({ problem });
      }
    }
  };

  return { localInference, recordedReplay, toggleControlledPcm };
}
