// The controlled PCM test tone: two seconds of a quiet 220 Hz sine at the 15000 Hz input rate,
// handed out in chunks of 1024 samples at about the pace it would play, so that the speech
// animation path can be exercised without a conversation.

/** The interval timer the tone runs on; the page's own unless a test hands another. */
export interface ToneTimer {
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

const PAGE_TIMER: ToneTimer = {
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

export const TONE_INTERVAL_MS = 68;
export const TONE_CHUNK_SAMPLES = 1024;
export const TONE_TOTAL_SAMPLES = 30_000;
const TONE_AMPLITUDE = 0.2;
/** Radians per sample: 2π × 220 Hz / 15000 Hz. */
const TONE_STEP = 0.092153384;

/**
 * Emits the tone to `onChunk`, a fresh Float32Array every 68 ms, until 30000 samples were sent.
 * Sample n of the tone (counted from its first sample) is 0.2 × sin(n × 0.092153384). Answers the
 * unsubscribe operation, which stops the timer; it fits `PlaybackPcmBridge.attach` as an audio
 * subscription.
 */
export function pcmToneSource(
  onChunk: (chunk: Float32Array) => void,
  timer: ToneTimer = PAGE_TIMER,
): () => void {
  let sent = 0;
  let running = true;
  const stop = () => {
    if (running) {
      running = false;
      timer.clearInterval(handle);
    }
  };
  const handle = timer.setInterval(() => {
    if (!running) {
      return;
    }
    const chunk = new Float32Array(Math.min(TONE_CHUNK_SAMPLES, TONE_TOTAL_SAMPLES - sent));
    for (let i = 0; i < chunk.length; i += 1) {
      chunk[i] = TONE_AMPLITUDE * Math.sin((sent + i) * TONE_STEP);
    }
    sent += chunk.length;
    if (sent >= TONE_TOTAL_SAMPLES) {
      stop();
    }
    onChunk(chunk);
  }, TONE_INTERVAL_MS);
  return stop;
}
