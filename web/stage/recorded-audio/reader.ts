// The recorded speech clip that the recorded-audio source plays and streams: read from the native
// side as "RAU1" and checked byte for byte. Failures are plain errors of the recorded-audio family.
import { withinFamily } from "../../clients/animation/codes";
import { allFinite, floatsAt, headerWords, magic } from "../../clients/animation/formats";
import type { Invoke } from "../../clients/bridge";
import { codeError, errorFamily } from "../../clients/errors";

export const RECORDED_AUDIO_CODES = [
  "recorded_audio_missing",
  "recorded_audio_invalid",
  "recorded_audio_not_installed",
  "recorded_audio_failed",
] as const;
export type RecordedAudioCode = (typeof RECORDED_AUDIO_CODES)[number];

export const RECORDED_AUDIO_FAMILY = errorFamily(RECORDED_AUDIO_CODES, "recorded_audio_failed");

/** A mono clip: `samples` single-precision samples at `sampleRate`. */
export interface RecordedAudio {
  readonly sampleRate: number;
  readonly samples: number;
  readonly channels: number;
  readonly pcm: Float32Array;
}

// ---- recorded audio "RAU1" ----
//
//   offset   size                     field
//   0        4                        magic "RAU1"
//   4        4                        version 1
//   8        4                        sample rate 24000
//   12       4                        samples 878400
//   16       4                        channels 1
//   20       4                        reserved 0
//   24       samples x channels x 4   samples
//
// Exactly 24 + samples x channels x 4 bytes; every sample finite.

export const MAGIC_RAU1 = magic("RAU1");
export const RECORDED_AUDIO_RATE = 24000;
export const RECORDED_AUDIO_SAMPLES = 878400;
const HEADER_BYTES = 24;

function bytesOf(answer: unknown): DataView | undefined {
  if (answer instanceof ArrayBuffer) {
    return new DataView(answer);
  }
  if (answer instanceof Uint8Array) {
    return new DataView(answer.buffer, answer.byteOffset, answer.byteLength);
  }
  return undefined;
}

/** The clip of a recorded-audio answer (a buffer or a byte array), or undefined when it breaks any
 *  rule of the format. */
export function readRecordedAudio(answer: unknown): RecordedAudio | undefined {
  const view = bytesOf(answer);
  const header = view && headerWords(view, 6);
  if (view === undefined || header === undefined) {
    return undefined;
  }
  const [tag, version, sampleRate, samples, channels, reserved] = header as [
    number, number, number, number, number, number,
  ];
  if (
    tag !== MAGIC_RAU1 ||
    version !== 1 ||
    sampleRate !== RECORDED_AUDIO_RATE ||
    samples !== RECORDED_AUDIO_SAMPLES ||
    channels !== 1 ||
    reserved !== 0 ||
    view.byteLength !== HEADER_BYTES + samples * channels * 4
  ) {
    return undefined;
  }
  const pcm = floatsAt(view, HEADER_BYTES, samples * channels);
  return allFinite(pcm) ? Object.freeze({ sampleRate, samples, channels, pcm }) : undefined;
}

export class RecordedAudioReader {
  /** Outside the shell (`inShell` false) nothing is invoked and `read` fails with
   *  `recorded_audio_not_installed`. */
  constructor(
    private readonly invoke: Invoke,
    private readonly inShell: () => boolean,
  ) {}

  async read(): Promise<RecordedAudio> {
    if (!this.inShell()) {
      throw codeError("recorded_audio_not_installed");
    }
    const answer = await withinFamily(RECORDED_AUDIO_FAMILY, () =>
      this.invoke("recorded_audio_read", {}),
    );
    const clip = readRecordedAudio(answer);
    if (clip === undefined) {
      throw codeError("recorded_audio_invalid");
    }
    return clip;
  }
}
