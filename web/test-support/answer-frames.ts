// Realtime answer frames for tests: a valid "vq.direct.audio" or "vq.direct.output_item" frame of
// one session, which a test changes in one field to get a refused one.

export const SESSION_ID = "0b8f5a2e-6c1d-4f3a-9b7e-2d4c6e8f0a1b";
export const OTHER_SESSION_ID = "7d3e9c10-2b4a-4e6f-8a1c-5f0e3d2b1a9c";
const DELIVERY_ID = "delivery-3c6a1f8e-9d2b-4a7c-b5e0-1f4d8c2a6e3b";

/** Little-endian PCM16 of `values`, as Base64 text. */
export function pcm16Base64(values: readonly number[]): string {
  const bytes = Buffer.alloc(2 * values.length);
  values.forEach((value, i) => bytes.writeInt16LE(value, 2 * i));
  return bytes.toString("base64");
}

/** `count` samples of a known ramp, as Base64 PCM16. */
export function rampBase64(count: number): string {
  return pcm16Base64(Array.from({ length: count }, (_, i) => ((i * 97) % 65536) - 32768));
}

/** Chunk `k` of a 300 Hz tone, `samples` long, as Base64 PCM16. */
export function toneChunk(k: number, samples: number): string {
  return pcm16Base64(
    Array.from({ length: samples }, (_, i) =>
      Math.round(8000 * Math.sin((2 * Math.PI * 300 * (k * samples + i)) / 24000)),
    ),
  );
}

/** An audio frame: one chunk of 240 samples, the first of a run of one, unless told otherwise. */
export function audioFrame(fields: Readonly<Record<string, unknown>> = {}): Record<string, unknown> {
  return {
    type: "vq.direct.audio",
    schema_version: 1,
    session_id: SESSION_ID,
    response_id: "resp_1",
    item_id: "item_a",
    chunk_index: 0,
    chunk_count: 1,
    sample_offset: 0,
    pcm16_base64: rampBase64(240),
    delivery_id: DELIVERY_ID,
    ...fields,
  };
}

/** An output-item declaration: item "item_a" at position 0 started, unless told otherwise. */
export function outputItem(fields: Readonly<Record<string, unknown>> = {}): Record<string, unknown> {
  return {
    type: "vq.direct.output_item",
    schema_version: 1,
    session_id: SESSION_ID,
    response_id: "resp_1",
    item_id: "item_a",
    output_index: 0,
    phase: "final_answer",
    status: "started",
    ...fields,
  };
}
