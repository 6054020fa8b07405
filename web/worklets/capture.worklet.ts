// The microphone capture processor "character-direct-mic-capture": binds the capture core to the
// audio thread's processor, its sample rate and its message port. Built as its own script asset;
// it reaches nothing but its port.
import { CaptureCore, type CaptureMessage } from "./capture-core";

// The audio worklet scope's own names, which the page's libraries do not declare.
declare const sampleRate: number;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}
declare function registerProcessor(name: string, processor: new () => AudioWorkletProcessor): void;

class DirectMicCaptureProcessor extends AudioWorkletProcessor {
  private readonly core = new CaptureCore(sampleRate, (message: CaptureMessage, transfer) =>
    this.port.postMessage(message, [...transfer]),
  );

  constructor() {
    super();
    this.port.onmessage = (event: MessageEvent<unknown>) => this.core.receive(event.data);
  }

  process(inputs: Float32Array[][], outputs: Float32Array[][]): boolean {
    return this.core.process(inputs, outputs);
  }
}

registerProcessor("character-direct-mic-capture", DirectMicCaptureProcessor);
