// The device audio lane: mirrors the answer audio to the companion device in 20 ms chunks of
// PCM16 while a local stream runs, and drains the device's input queue meanwhile. A page has one;
// every operation does nothing while no lane is open, so the answer playback calls it always.
//
// Order on the device: each response is announced, and its chunks leave only once the device
// reported itself ready for that announcement. Announcements follow one another on a readiness
// chain; the pump waits for the chain as it stands when it sends a chunk, not as it stood when the
// pump started, so a response that begins while an older one is still being announced never has
// a chunk overtake its own announcement. A token, raised at every response change, makes the
// chunks, waits and retries of an older response stop without effect.
import type { Invoke } from "../bridge";
import { deviceCodeOf, deviceError, type DeviceCode } from "./codes";
import { invokeDevice } from "./commands";
import { validateLocalStatus } from "./snapshots";

/** The lane's clock and timers; the page's own unless a test hands others. */
export interface LaneTimers {
  /** Milliseconds on a clock that never goes back. */
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const PAGE_TIMERS: LaneTimers = {
  now: () => performance.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** 20 ms at 24000 Hz: the device takes audio in chunks of exactly this many samples. */
export const CHUNK_SAMPLES = 480;
/** Two seconds of audio: more waiting than this means the device is not keeping up. */
export const MAX_QUEUED_SAMPLES = 48_000;
const INPUT_POLL_MS = 10;
const INPUT_EVENTS_PER_POLL = 8;
const READY_POLL_MS = 10;
const READY_LIMIT_MS = 1000;
const BUSY_RETRY_MS = 5;
const BUSY_LIMIT_MS = 1000;

export interface DeviceAudioLane {
  /** Opens the page's lane for a live stream and answers its closer, which stops the lane
   *  without disconnecting. While a lane is open: "tessary_local_busy". */
  open(invoke: Invoke, connectionId: string): () => void;
  /** A new response: whatever was queued is dropped and the response is announced. */
  begin(responseId: string): void;
  /** Samples of the current response in -1..1, `sampleOffset` being the first one's position. */
  push(responseId: string, sampleOffset: number, samples: ArrayLike<number>): void;
  /** The current response is complete: its tail is padded to a whole chunk and sent. */
  end(): void;
  /** Drops the current response and tells the device so. */
  cancel(): void;
  /** The code the page's lane failed with (it was then disconnected), or null. */
  readonly failure: DeviceCode | null;
}

/** What an announcement names: the response that comes next, and the one that was cut off. */
interface AnnouncedIds {
  readonly responseId: string | null;
  readonly cancelResponseId: string | null;
}

interface Lane {
  readonly invoke: Invoke;
  readonly connectionId: string;
  token: number;
  /** The response pushes are taken for; null before a begin and after an end or a cancel. */
  responseId: string | null;
  expectedOffset: number;
  /** The response the device was told about, which queued chunks belong to. */
  laneResponseId: string | null;
  sentSamples: number;
  /** PCM16 samples waiting, the first `queued` of `queue`. */
  readonly queue: Int16Array;
  queued: number;
  pumping: boolean;
  /** Settles once the latest announcement was answered ready (or given up); never rejects. */
  ready: Promise<void>;
  closed: boolean;
  polling: boolean;
  pollTimer: unknown;
  failure: DeviceCode | null;
}

/** `samples` as little-endian PCM16 bytes. */
function pcm16Bytes(samples: Int16Array): number[] {
  const bytes = new DataView(new ArrayBuffer(samples.length * 2));
  samples.forEach((sample, index) => bytes.setInt16(index * 2, sample, true));
  return Array.from(new Uint8Array(bytes.buffer));
}

/** A sample in -1..1 as PCM16: 1 is one step short of 2^15, which PCM16 cannot hold. */
function pcm16(sample: number): number {
  return Math.min(32_767, Math.round(Math.min(1, Math.max(-1, sample)) * 32_768));
}

export function createDeviceAudioLane(timers: LaneTimers = PAGE_TIMERS): DeviceAudioLane {
  let lane: Lane | null = null;

  const openLane = (): Lane | null => (lane !== null && !lane.closed ? lane : null);
  const sleep = (ms: number) => new Promise<void>((resume) => timers.setTimeout(resume, ms));

  function shut(target: Lane): void {
    target.closed = true;
    target.token += 1;
    target.queued = 0;
    timers.clearTimeout(target.pollTimer);
  }

  // Only the page's open lane fails; its connection is dropped so the device keeps no stale audio.
  function fail(target: Lane, code: DeviceCode): void {
    if (target !== lane || target.closed) {
      return;
    }
    shut(target);
    target.failure = code;
    invokeDevice(target.invoke, "tessary_usb_disconnect", {
      connectionId: target.connectionId,
    }).catch(() => undefined);
  }

  function schedulePoll(target: Lane): void {
    target.pollTimer = timers.setTimeout(() => {
      if (target.closed) {
        return;
      }
      schedulePoll(target);
      if (!target.polling) {
        void pollInput(target);
      }
    }, INPUT_POLL_MS);
  }

  async function pollInput(target: Lane): Promise<void> {
    target.polling = true;
    try {
      for (let taken = 0; taken < INPUT_EVENTS_PER_POLL && !target.closed; taken += 1) {
        // No page module installs a hook for the device's key commands or a receiver for its
        // microphone audio, so every event is taken off the device's queue and dropped.
        const event = await invokeDevice(target.invoke, "tessary_usb_local_input", {
          connectionId: target.connectionId,
        });
        if (event === null) {
          break;
        }
      }
    } catch (failure) {
      fail(target, deviceCodeOf(failure));
    } finally {
      target.polling = false;
    }
  }

  // Tells the device which response comes next (or which one ended), then waits until the device
  // reports itself ready for exactly that announcement.
  async function announce(
    target: Lane,
    token: number,
    ids: AnnouncedIds,
  ): Promise<void> {
    const stale = () => target.closed || target.token !== token;
    if (stale()) {
      return;
    }
    const { connectionId } = target;
    try {
      const answer = await invokeDevice(target.invoke, "tessary_usb_local_audio_begin", {
        connectionId,
        ...ids,
      });
      const { audioGeneration } = validateLocalStatus(answer);
      const deadline = timers.now() + READY_LIMIT_MS;
      while (!stale()) {
        const status = validateLocalStatus(
          await invokeDevice(target.invoke, "tessary_usb_local_status"),
        );
        if (stale()) {
          return;
        }
        if (status.connectionId !== connectionId || status.phase !== "live") {
          throw deviceError("tessary_local_not_ready");
        }
        if (status.audioReady && status.audioGeneration === audioGeneration) {
          return;
        }
        if (timers.now() >= deadline) {
          throw deviceError("tessary_local_timeout");
        }
        await sleep(READY_POLL_MS);
      }
    } catch (failure) {
      if (target.token === token) {
        fail(target, deviceCodeOf(failure));
      }
    }
  }

  function chainAnnouncement(
    target: Lane,
    ids: AnnouncedIds,
  ): void {
    const token = target.token;
    target.ready = target.ready.then(() => announce(target, token, ids));
  }

  // Sends the first chunk of the queue; a busy device is asked again every 5 ms for up to 1 s.
  // The chunk leaves the queue only once the device took it for the response it was cut from.
  async function sendChunk(target: Lane, responseId: string): Promise<void> {
    const token = target.token;
    const args = {
      connectionId: target.connectionId,
      responseId,
      sampleOffset: target.sentSamples,
      pcm: pcm16Bytes(target.queue.subarray(0, CHUNK_SAMPLES)),
    };
    const stale = () => target.closed || target.token !== token;
    const started = timers.now();
    for (;;) {
      try {
        await invokeDevice(target.invoke, "tessary_usb_local_pcm", args);
        break;
      } catch (failure) {
        if (stale()) {
          return;
        }
        const code = deviceCodeOf(failure);
        if (code !== "tessary_local_busy" || timers.now() - started >= BUSY_LIMIT_MS) {
          fail(target, code);
          return;
        }
      }
      await sleep(BUSY_RETRY_MS);
      if (stale()) {
        return;
      }
    }
    if (stale()) {
      return;
    }
    target.queue.copyWithin(0, CHUNK_SAMPLES, target.queued);
    target.queued -= CHUNK_SAMPLES;
    target.sentSamples += CHUNK_SAMPLES;
  }

  async function pump(target: Lane): Promise<void> {
    if (target.pumping) {
      return;
    }
    target.pumping = true;
    try {
      while (!target.closed && target.queued >= CHUNK_SAMPLES) {
        const chain = target.ready;
        await chain;
        if (chain !== target.ready) {
          // A response changed while waiting and put a newer announcement on the chain.
          continue;
        }
        // From this check to the cutting of the chunk nothing else runs.
        const responseId = target.laneResponseId;
        if (target.closed || responseId === null || target.queued < CHUNK_SAMPLES) {
          break;
        }
        await sendChunk(target, responseId);
      }
    } finally {
      target.pumping = false;
    }
  }

  return {
    open(invoke, connectionId) {
      if (openLane() !== null) {
        throw deviceError("tessary_local_busy");
      }
      const target: Lane = {
        invoke,
        connectionId,
        token: 0,
        responseId: null,
        expectedOffset: 0,
        laneResponseId: null,
        sentSamples: 0,
        queue: new Int16Array(MAX_QUEUED_SAMPLES),
        queued: 0,
        pumping: false,
        ready: Promise.resolve(),
        closed: false,
        polling: false,
        pollTimer: undefined,
        failure: null,
      };
      lane = target;
      schedulePoll(target);
      return () => {
        if (!target.closed) {
          shut(target);
        }
        if (lane === target) {
          lane = null;
        }
      };
    },

    begin(responseId) {
      const target = openLane();
      if (target === null) {
        return;
      }
      target.token += 1;
      target.responseId = responseId;
      target.laneResponseId = responseId;
      target.expectedOffset = 0;
      target.sentSamples = 0;
      target.queued = 0;
      chainAnnouncement(target, { responseId, cancelResponseId: null });
    },

    push(responseId, sampleOffset, samples) {
      const target = openLane();
      if (target === null || target.responseId === null) {
        return;
      }
      const count = samples.length;
      let acceptable =
        responseId === target.responseId &&
        sampleOffset === target.expectedOffset &&
        target.queued + count <= MAX_QUEUED_SAMPLES;
      for (let index = 0; acceptable && index < count; index += 1) {
        acceptable = Number.isFinite(samples[index]);
      }
      if (!acceptable) {
        fail(target, "tessary_local_invalid");
        return;
      }
      for (let index = 0; index < count; index += 1) {
        target.queue[target.queued + index] = pcm16(samples[index]!);
      }
      target.queued += count;
      target.expectedOffset += count;
      void pump(target);
    },

    end() {
      const target = openLane();
      if (target === null || target.responseId === null) {
        return;
      }
      const padding = (CHUNK_SAMPLES - (target.queued % CHUNK_SAMPLES)) % CHUNK_SAMPLES;
      target.queue.fill(0, target.queued, target.queued + padding);
      target.queued += padding;
      target.responseId = null;
      void pump(target);
    },

    cancel() {
      const target = openLane();
      if (target === null) {
        return;
      }
      const cancelResponseId = target.laneResponseId;
      target.token += 1;
      target.queued = 0;
      target.responseId = null;
      target.laneResponseId = null;
      target.sentSamples = 0;
      chainAnnouncement(target, { responseId: null, cancelResponseId });
    },

    get failure() {
      return lane?.failure ?? null;
    },
  };
}

/** The page's one lane: the output preview opens it for a live stream, the answer playback feeds
 *  it. */
export const pageDeviceAudioLane: DeviceAudioLane = createDeviceAudioLane();
