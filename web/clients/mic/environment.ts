// What the microphone capture needs of the browser, as much as it uses: a media stream, an audio
// context with its worklet loader, and the capture worklet's node. Tests replace the whole of it.
import type { CaptureCommand } from "../../worklets/capture-core";
import { CAPTURE_WORKLET_URL } from "./worklet-url";

export interface MicTrack {
  stop(): void;
}

export interface MicStream {
  getTracks(): readonly MicTrack[];
}

export interface MicAudioNode {
  connect(destination: MicAudioNode): unknown;
  disconnect(): void;
}

export interface MicGainNode extends MicAudioNode {
  readonly gain: { value: number };
}

export interface MicPort {
  onmessage: ((event: MessageEvent) => void) | null;
  postMessage(message: CaptureCommand): void;
}

export interface MicWorkletNode extends MicAudioNode {
  readonly port: MicPort;
  onprocessorerror: ((event: ErrorEvent) => void) | null;
}

export interface MicAudioContext {
  /** "suspended", "running" or "closed". */
  readonly state: string;
  readonly destination: MicAudioNode;
  readonly audioWorklet: { addModule(url: string): Promise<void> };
  resume(): Promise<void>;
  close(): Promise<void>;
  createMediaStreamSource(stream: MicStream): MicAudioNode;
  createGain(): MicGainNode;
}

export interface MicEnvironment {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MicStream>;
  /** An audio context at the device's own sample rate. */
  createAudioContext(): MicAudioContext;
  /** The capture processor's node on `context`: one input, one output of one channel. */
  createWorkletNode(context: MicAudioContext): MicWorkletNode;
  /** Where the capture worklet's script is loaded from. */
  readonly workletUrl: string;
  /** How long a start may take in all (15000 ms when absent). */
  readonly startupTimeoutMs?: number;
}

export const CAPTURE_PROCESSOR = "character-direct-mic-capture";

/** The browser's own media and audio. */
export function defaultMicEnvironment(): MicEnvironment {
  return {
    getUserMedia: (constraints) => navigator.mediaDevices.getUserMedia(constraints),
    createAudioContext: () => new AudioContext(),
    // The context is always one that createAudioContext made.
    createWorkletNode: (context) =>
      new AudioWorkletNode(context as unknown as AudioContext, CAPTURE_PROCESSOR, {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        outputChannelCount: [1],
      }),
    workletUrl: CAPTURE_WORKLET_URL,
  };
}
