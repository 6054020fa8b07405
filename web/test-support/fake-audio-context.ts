// A Web Audio context for tests of the page's audio players: a clock the test sets, a resume
// that waits for the test when it holds one, buffers that keep their samples, and buffer sources
// that record how they were started and end when the test says.
import { expect } from "vitest";
import type { PlaybackBuffer, PlaybackContext, PlaybackSource } from "../clients/web-audio";
import type { Deferred } from "./deferred";

export class FakeBuffer implements PlaybackBuffer {
  readonly data: Float32Array;
  constructor(
    length: number,
    readonly sampleRate: number,
  ) {
    this.data = new Float32Array(length);
  }
  getChannelData(): Float32Array {
    return this.data;
  }
}

export class FakeSource implements PlaybackSource {
  buffer: PlaybackBuffer | null = null;
  onended: ((event: Event) => unknown) | null = null;
  startedAt: number | null = null;
  /** Where in its buffer the source started, in seconds. */
  offset: number | null = null;
  stopped = false;
  connected = false;
  start(when: number, offset = 0): void {
    this.startedAt = when;
    this.offset = offset;
  }
  stop(): void {
    this.stopped = true;
  }
  connect(): void {
    this.connected = true;
  }
  disconnect(): void {
    this.connected = false;
  }
  /** The source played to its end. */
  end(): void {
    this.onended?.(new Event("ended"));
  }
}

const LEAN_BUFFER = new FakeBuffer(48000, 24000);

export class FakeContext implements PlaybackContext {
  /** Every buffer shares one scratch array, for tests that schedule hours of audio. */
  lean = false;
  currentTime = 0;
  state = "suspended";
  readonly destination = {};
  readonly sources: FakeSource[] = [];
  /** The state a resume leaves. */
  resumesTo = "running";
  resumeHold: Deferred | undefined;
  closed = false;
  async resume(): Promise<void> {
    await this.resumeHold?.promise;
    this.state = this.resumesTo;
  }
  async close(): Promise<void> {
    this.closed = true;
    this.state = "closed";
  }
  createBuffer(channels: number, length: number, sampleRate: number): FakeBuffer {
    expect(channels).toBe(1);
    return this.lean ? LEAN_BUFFER : new FakeBuffer(length, sampleRate);
  }
  createBufferSource(): FakeSource {
    const source = new FakeSource();
    this.sources.push(source);
    return source;
  }
}
