// What the page's audio playbacks use of Web Audio: the answer playback and the recorded clip's
// playback both play through these, and their tests hand in contexts that play nothing.

export interface PlaybackBuffer {
  getChannelData(channel: number): Float32Array;
}

export interface PlaybackSource {
  buffer: PlaybackBuffer | null;
  onended: ((event: Event) => unknown) | null;
  connect(destination: PlaybackDestination): unknown;
  disconnect(): void;
  start(when: number): void;
  stop(): void;
}

export type PlaybackDestination = object;

export interface PlaybackContext {
  /** Seconds on the context's clock. */
  readonly currentTime: number;
  /** "suspended", "running" or "closed". */
  readonly state: string;
  readonly destination: PlaybackDestination;
  resume(): Promise<void>;
  close(): Promise<void>;
  createBuffer(channels: number, length: number, sampleRate: number): PlaybackBuffer;
  createBufferSource(): PlaybackSource;
}
