// The microphone capture's work on the audio thread: every render quantum is mixed to mono,
// resampled to 24000 Hz by linear interpolation and cut into 100 ms frames of PCM16, which are
// posted to the page with their buffers transferred. At most five frames may wait for the page's
// acknowledgement; a sixth stops the capture with an overflow. Allocates one frame per 100 ms and
// nothing per sample. Shared by the worklet and its tests, so it touches no audio-thread global.

export const OUTPUT_RATE = 24000;
/** Samples of one 100 ms frame at the output rate. */
export const FRAME_SAMPLES = 2400;
export const FRAME_BYTES = FRAME_SAMPLES * 2;
/** Frames posted and not yet acknowledged, at most. */
export const MAX_UNACKNOWLEDGED = 5;

/** What the page may send: `stop` (with `flush`, the partial frame first) and `ack`. */
export type CaptureCommand =
  | { readonly type: "stop"; readonly flush?: boolean }
  | { readonly type: "ack" };

/** What the processor posts. */
export type CaptureMessage =
  | { readonly type: "frame"; readonly pcm16: ArrayBuffer }
  | { readonly type: "overflow" }
  | { readonly type: "stopped" };

/** Posts a message, transferring the buffers listed. */
export type Post = (message: CaptureMessage, transfer: readonly ArrayBuffer[]) => void;

export class CaptureCore {
  private readonly step: number;
  private sourceIndex = 0;
  /** Where the next output sample lies, in source samples. */
  private nextOutput = 0;
  private previous = 0;
  private frame = new Int16Array(FRAME_SAMPLES);
  private filled = 0;
  private unacknowledged = 0;
  private stopped = false;
  private stopReceived = false;

  constructor(
    sampleRate: number,
    private readonly post: Post,
  ) {
    this.step = sampleRate / OUTPUT_RATE;
  }

  /** One render quantum. The outputs are silence; the processor always stays alive. */
  process(
    inputs: readonly (readonly Float32Array[])[],
    outputs: readonly (readonly Float32Array[])[],
  ): boolean {
    for (const output of outputs) {
      for (const channel of output) {
        channel.fill(0);
      }
    }
    const channels = inputs[0];
    if (this.stopped || channels === undefined || channels.length === 0) {
      return true;
    }
    // Index loops only: nothing may be allocated per sample on the audio thread.
    const count = channels.length;
    let length = 0;
    for (let c = 0; c < count; c += 1) {
      length = Math.max(length, channels[c]!.length);
    }
    for (let i = 0; i < length && !this.stopped; i += 1) {
      let sum = 0;
      for (let c = 0; c < count; c += 1) {
        sum += channels[c]![i] ?? 0;
      }
      const mixed = sum / count;
      while (this.nextOutput <= this.sourceIndex && !this.stopped) {
        const behind = this.nextOutput - (this.sourceIndex - 1);
        const fraction = this.sourceIndex === 0 ? 1 : Math.min(1, Math.max(0, behind));
        this.emit(this.previous * (1 - fraction) + mixed * fraction);
        this.nextOutput += this.step;
      }
      this.previous = mixed;
      this.sourceIndex += 1;
    }
    return true;
  }

  /** A message of the page; anything but `ack` and `stop` is ignored. */
  receive(command: unknown): void {
    const type = (command as { type?: unknown } | null)?.type;
    if (type === "ack") {
      this.unacknowledged = Math.max(0, this.unacknowledged - 1);
      return;
    }
    if (type !== "stop" || this.stopReceived) {
      return;
    }
    this.stopReceived = true;
    this.stopped = true;
    if ((command as { flush?: unknown }).flush !== true) {
      return;
    }
    if (this.filled > 0) {
      // The rest of a fresh frame is zero already.
      if (this.unacknowledged >= MAX_UNACKNOWLEDGED) {
        this.post({ type: "overflow" }, []);
        return;
      }
      this.postFrame();
    }
    this.post({ type: "stopped" }, []);
  }

  private emit(sample: number): void {
    const clamped = Math.min(1, Math.max(-1, sample));
    this.frame[this.filled] = Math.round(clamped < 0 ? clamped * 32768 : clamped * 32767);
    this.filled += 1;
    if (this.filled < FRAME_SAMPLES) {
      return;
    }
    if (this.unacknowledged >= MAX_UNACKNOWLEDGED) {
      // The page stopped keeping up: the full frame is dropped and the capture goes silent.
      this.stopped = true;
      this.filled = 0;
      this.post({ type: "overflow" }, []);
      return;
    }
    this.postFrame();
  }

  private postFrame(): void {
    const buffer = this.frame.buffer as ArrayBuffer;
    this.unacknowledged += 1;
    this.frame = new Int16Array(FRAME_SAMPLES);
    this.filled = 0;
    this.post({ type: "frame", pcm16: buffer }, [buffer]);
  }
}
