// The recorded-audio source on the stage: choosing it streams the recorded clip through the worker
// ahead of the clip's own playback, and the playback's position is the motion's clock, as the
// answer audio is for a live motion. Here the stream is started, fed frame by frame, finished,
// failed or caught running dry (the audio overtaking the motion: an underrun), and the panel's
// play, pause, stop, step and seek reach the playback.
import { FRAMES_PER_WINDOW } from "../../clients/animation/formats";
import { failureText } from "../../clients/errors";
import {
  NO_RECORDED_AUDIO,
  type RecordedAudioClients,
  type RecordedAudioPlayback as PrimedAudio,
  type StageAudioPlayback,
  type StageCore,
  type StageMotionState,
  type StageRecordedStream,
} from "../stage-records";
import type { LoadedVrm } from "../vrm/load-vrm";
import { currentTransition } from "../idle/motion-transition";
import { MOTION_FRAME_RATE } from "../motion/motion-playback";
import { checkSourceBody } from "../skeleton/pose-frames";
import { TEARDOWN_FAILED_TEXT } from "../sources/source-texts";
import { endPreviousSource } from "../sources/stage-sources";
import { RecordedAudioPlayback, type RecordedAudioPlaybackStatus } from "./playback";
import type { RecordedAudio } from "./reader";
import {
  isReferenceConfig,
  parseLocalProfile,
  profileGenerationConfig,
  type LocalProfile,
  type LocalProfileFields,
} from "./profile";
import {
  RecordedAudioStream,
  STREAM_RATE,
  type RecordedAudioBatch,
  type RecordedAudioStreamSnapshot,
} from "./stream";
import {
  RECORDED_AUDIO_STAGE_TEXTS,
  describeStreamFailure,
  formatRecordedAudioReport,
} from "./texts";

/** The stage as the source works on it. */
export type RecordedAudioStage = Pick<
  StageCore,
  "stage" | "motion" | "motionState" | "tearDownAudio" | "teardowns" | "beginMotionEntry" | "beginMotionExit"
>;

/** How the stage reaches a recorded-audio motion's playback. */
export interface RecordedAudioHooks {
  /** Moves the motion to where its audio has played after a frame of `seconds`. */
  advance(seconds: number): void;
  /** Whether the audio has played to its end. */
  ended(): boolean;
  /** Starts (or resumes) the playback. */
  start(audio: PrimedAudio | null): void;
  /** Stops a recorded-audio motion that plays (the wiring toggle's and the panel's stop). */
  stop(): void;
  /** The panel's play/pause on a recorded-audio motion. */
  playPause(): void;
  /** Pauses the playback before the panel steps or seeks the motion. */
  pausePlayback(): void;
  /** Moves the playback to `seconds` after the panel stepped or seeked the motion. */
  seekPlayback(seconds: number): void;
  /** Stops the playback a preroll was getting ready (the panel's display change). */
  stopPlayback(): void;
}

export interface RecordedAudioSource {
  /** Chooses the source with the control panel's profile fields. */
  select(fields: LocalProfileFields): Promise<void>;
  /** How the stage's frame step, transitions and handlers reach the playback. */
  readonly hooks: RecordedAudioHooks;
}

/** Samples of one 0.4 s window of the worker, which answers 12 frames for it. */
const SAMPLES_PER_WINDOW = (STREAM_RATE * 2) / 5;

/** The frames a clip of `samples` samples is expected to give: 12 for every whole window. Counted
 *  in samples rather than as floor(seconds / 0.4), which rounding can put one window short. */
export function expectedFrames(samples: number): number {
  return Math.floor(samples / SAMPLES_PER_WINDOW) * FRAMES_PER_WINDOW;
}

/** One selection of the source, from its start until another one replaces it. */
interface Run {
  readonly stream: StageRecordedStream;
  /** The store token the motion is committed under. */
  readonly token: number;
  readonly loaded: LoadedVrm;
  readonly generation: number;
}

/** The recorded-audio source of `core`; `overrides` take the place of its own hooks. */
export function createRecordedAudioSource(
  core: RecordedAudioStage,
  clients: RecordedAudioClients = {},
  overrides: Partial<RecordedAudioHooks> = {},
): RecordedAudioSource {
  const { stage, motion } = core;
  const { playback } = stage;
  const createStream = clients.createStream ?? ((options) => new RecordedAudioStream(options));
  const createPlayback = clients.createPlayback ?? (() => new RecordedAudioPlayback());
  let run: Run | null = null;

  /** Whether `of` is the selection the stage still runs: same stage, model and stream. */
  const current = (of: Run) =>
    of === run &&
    !stage.disposed &&
    stage.loaded === of.loaded &&
    stage.generation === of.generation &&
    stage.recordedStream === of.stream;

  /** Publishes `changes` with the audio facts the stage record holds. */
  const publish = (changes: Partial<StageMotionState> = {}) =>
    motion.publish({
      audioLive: stage.audioStreamLive,
      audioUnderrun: stage.audioStreamUnderrun,
      audioEnded: stage.audioPlayback?.ended() === true,
      ...changes,
    });

  const report = (snapshot: RecordedAudioStreamSnapshot, final: boolean) =>
    formatRecordedAudioReport(
      {
        config: stage.streamConfig,
        audioSeconds: stage.streamAudioSeconds,
        windows: snapshot.windows,
        frames: snapshot.frames,
        samples: snapshot.samples,
      },
      final,
    );

  /** Lets go of the stream and the playback; answers the stream's cancel, which the stage keeps as
   *  its pending recorded-audio teardown. */
  const tearDown = (stream: StageRecordedStream): Promise<void> => {
    stage.audioPlaybackUnsubscribe?.();
    stage.audioPlaybackUnsubscribe = null;
    stage.audioPlayback?.dispose();
    stage.audioPlayback = null;
    stage.audioStreamLive = false;
    stage.streamAdvancing = false;
    stage.streamFinishStarted = false;
    return stream.cancel();
  };

  /** Ends the selection with `text` shown: audio and motion paused, everything torn down. */
  const end = (of: Run, text: string) => {
    stage.audioPlayback?.pause();
    playback.pause();
    playback.fail(of.token);
    core.tearDownAudio();
    motion.clearMotionState();
    playback.stop();
    motion.deactivateDrivers();
    publish({ problem: text, audioProblem: text, audioStatus: "failed" });
  };

  const streamFailed = (of: Run, failure: unknown) => {
    if (!current(of)) {
      return;
    }
    stage.audioStreamUnderrun = false;
    end(of, describeStreamFailure(failure));
  };

  const underrun = (of: Run) => {
    if (stage.audioStreamUnderrun) {
      return;
    }
    stage.audioStreamUnderrun = true;
    end(of, RECORDED_AUDIO_STAGE_TEXTS.underrun);
  };

  /** Finishes the stream once: the rest of the clip pushed, the last frames in, the final report. */
  const finish = (of: Run) => {
    if (!stage.audioStreamLive || stage.streamFinishStarted) {
      return;
    }
    stage.streamFinishStarted = true;
    of.stream.finishAtEnd().then(
      (snapshot) => {
        if (!current(of)) {
          return;
        }
        stage.audioStreamLive = false;
        stage.audioStreamDrained = true;
        publish({ audioStatus: "ready", audioReport: report(snapshot, true) });
      },
      (failure: unknown) => streamFailed(of, failure),
    );
  };

  /** A pose batch of the stream: the first one becomes the motion, later ones grow it. */
  const take = (of: Run, batch: RecordedAudioBatch) => {
    if (!current(of) || !playback.isCurrent(of.token)) {
      return;
    }
    const body = checkSourceBody(batch.body);
    if (batch.firstFrame === 0) {
      playback.commit(of.token, body, "recorded-audio-onnx", batch.face);
    } else {
      playback.append(of.token, body, batch.face);
    }
    publish({ audioStatus: "inferencing" });
  };

  /** A status change of the playback of `of`. */
  const heard = (of: Run, audio: StageAudioPlayback, status: RecordedAudioPlaybackStatus) => {
    if (!current(of) || stage.audioPlayback !== audio) {
      return;
    }
    const store = playback.snapshot();
    switch (status) {
      case "failed":
        motion.clearMotionState();
        playback.stop();
        motion.deactivateDrivers();
        publish({ problem: audio.error ?? "recorded_audio_audio_unavailable" });
        return;
      case "paused":
      case "stopped":
        if (store.phase === "playing") {
          playback.pause();
        }
        break;
      case "ended":
        if (store.source === "recorded-audio-onnx") {
          playback.syncFrame(audio.frameIndex(store.frameCount));
        }
        finish(of);
        break;
      default:
        break;
    }
    publish();
  };

  const select = async (fields: LocalProfileFields) => {
    if (stage.disposed || stage.loaded === null) {
      return;
    }
    let profile: LocalProfile;
    try {
      profile = parseLocalProfile(fields);
    } catch (failure) {
      motion.publish({ problem: RECORDED_AUDIO_STAGE_TEXTS.profileInvalid + (failureText(failure) ?? "") });
      return;
    }
    const { loaded, generation } = stage;
    const token = endPreviousSource(core, true);
    stage.audioStreamDrained = false;
    stage.audioStreamUnderrun = false;
    stage.streamFinishStarted = false;
    stage.streamAdvancing = false;
    stage.streamAudioSeconds = 0;
    stage.streamTotalSamples = 0;
    publish({ ...NO_RECORDED_AUDIO, audioStatus: "preparing", problem: null });
    const sameStage = () => !stage.disposed && stage.loaded === loaded && stage.generation === generation;
    try {
      await core.teardowns();
    } catch {
      if (sameStage() && playback.fail(token)) {
        const text = TEARDOWN_FAILED_TEXT;
        publish({ problem: text, audioProblem: text, audioStatus: "failed" });
      }
      return;
    }
    if (!sameStage() || !playback.isCurrent(token)) {
      return;
    }

    const config = profileGenerationConfig(profile);
    stage.streamConfig = config;
    stage.streamConfigIsReference = isReferenceConfig(config);
    let started!: Run;
    // A failure is taken from the call that failed rather than from the stream's error report: the
    // call's error still says what went wrong (a reader's or the pose feed's own code, an attached
    // cleanup error) where the report gives only the stream's code.
    const stream = createStream({ config, onBatch: (batch) => take(started, batch) });
    started = { stream, token, loaded, generation };
    run = started;
    stage.recordedStream = stream;
    stage.recordedDetach = () => tearDown(stream);

    let clip: RecordedAudio;
    try {
      clip = (await stream.prepare()).audio;
    } catch (failure) {
      streamFailed(started, failure);
      return;
    }
    if (!current(started)) {
      return;
    }
    const audio = createPlayback();
    try {
      audio.prepare(clip.pcm, clip.sampleRate);
    } catch (failure) {
      streamFailed(started, failure);
      return;
    }
    stage.audioPlayback = audio;
    stage.streamAudioSeconds = audio.durationSeconds;
    stage.streamTotalSamples = clip.samples;
    stage.audioStreamLive = true;
    stage.audioPlaybackUnsubscribe = audio.subscribe((status) => heard(started, audio, status));
    publish({ audioStatus: "inferencing", audioReport: report(stream.snapshot(), false) });
  };

  /** The frame step's clock: the stream fed up to the playback's position, the store moved to the
   *  playback's frame, unless the audio has run past the motion generated so far. */
  const advance = () => {
    const audio = stage.audioPlayback;
    const of = run;
    if (audio === null || of === null || !current(of) || playback.snapshot().phase !== "playing") {
      return;
    }
    const elapsed = audio.elapsedSeconds();
    if (stage.audioStreamLive && !stage.streamAdvancing && !stage.streamFinishStarted) {
      stage.streamAdvancing = true;
      of.stream.advance(elapsed).then(
        (snapshot) => {
          if (!current(of)) {
            return;
          }
          stage.streamAdvancing = false;
          const text = report(snapshot, false);
          if (core.motionState.audioReport !== text) {
            publish({ audioReport: text });
          }
          if (snapshot.samples >= snapshot.inputTotal) {
            finish(of);
          }
        },
        (failure: unknown) => streamFailed(of, failure),
      );
    }

    const frames = playback.snapshot().frameCount;
    const reached = Math.floor(elapsed * MOTION_FRAME_RATE);
    const expected = expectedFrames(stage.streamTotalSamples);
    // Audio past the last frame is expected once every frame the clip gives exists and has been
    // reached: the clip ends with less than a window, and the motion holds its last frame there.
    const allReached = frames >= expected && reached >= expected - 1;
    const running = stage.audioStreamLive && !stage.streamFinishStarted;
    if (!audio.ended() && running && !allReached && reached > frames - 1) {
      underrun(of);
      return;
    }
    playback.syncFrame(audio.frameIndex(frames));
    if (audio.ended()) {
      playback.pause();
    }
  };

  /** Starts or resumes the playback, then the store. */
  const resume = (audio: StageAudioPlayback) => {
    // A play that fails fails the playback, which its subscription handles.
    audio.play().catch(() => undefined);
    playback.play();
  };

  const hooks: RecordedAudioHooks = {
    advance,
    ended: () => stage.audioPlayback?.ended() === true,
    start(audio: PrimedAudio | null) {
      const held = stage.audioPlayback;
      if (held !== null && (audio === null || audio === held)) {
        resume(held);
      }
    },
    stop() {
      stage.audioPlayback?.stop();
      if (stage.audioStreamDrained) {
        core.beginMotionExit();
        return;
      }
      core.tearDownAudio();
      core.beginMotionExit();
      publish({ ...NO_RECORDED_AUDIO });
    },
    playPause() {
      const audio = stage.audioPlayback;
      if (audio === null) {
        motion.publish({ problem: RECORDED_AUDIO_STAGE_TEXTS.notReady });
        return;
      }
      const { phase } = playback.snapshot();
      if (phase === "playing") {
        audio.pause();
        playback.pause();
      } else if (currentTransition(stage)?.phase === "preroll") {
        // The preroll's end starts it.
      } else if (phase === "paused") {
        resume(audio);
      } else {
        core.beginMotionEntry(audio);
      }
    },
    pausePlayback: () => stage.audioPlayback?.pause(),
    seekPlayback: (seconds) => stage.audioPlayback?.seek(seconds),
    stopPlayback: () => stage.audioPlayback?.stop(),
  };

  return { select, hooks: { ...hooks, ...overrides } };
}
