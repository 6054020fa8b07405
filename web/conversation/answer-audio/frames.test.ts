// The audio frame and output-item declaration checks: each refused row is a valid frame with one
// change; the samples are read little-endian and scaled by 1/32768.
import { describe, expect, it } from "vitest";
import {
  SESSION_ID,
  audioFrame,
  outputItem,
  pcm16Base64,
  rampBase64,
} from "../../test-support/answer-frames";
import { plainThrownCode } from "../../test-support/rejection";
import { readAudioFrame, readOutputItem } from "./frames";

describe("readAudioFrame", () => {
  it("reads the samples as little-endian int16 / 32768", () => {
    const frame = readAudioFrame(
      audioFrame({ pcm16_base64: pcm16Base64([0, 1, -1, 16384, 32767, -32768]) }),
    );
    expect(Array.from(frame.samples)).toEqual([
      0,
      1 / 32768,
      -1 / 32768,
      0.5,
      32767 / 32768,
      -1,
    ]);
    expect(frame).toMatchObject({
      sessionId: SESSION_ID,
      responseId: "resp_1",
      itemId: "item_a",
      chunkIndex: 0,
      chunkCount: 1,
      sampleOffset: 0,
    });
    expect(Object.isFrozen(frame)).toBe(true);
  });

  it.each([
    ["the largest chunk: 49152 characters, 18432 samples", { pcm16_base64: rampBase64(18432) }],
    ["one sample, padded", { pcm16_base64: pcm16Base64([7]) }],
    ["the last chunk of a run of 32", { chunk_index: 31, chunk_count: 32 }],
    ["ids of 128 characters", { response_id: "r".repeat(128), item_id: "i".repeat(128) }],
    ["a version 1 session id, variant b", { session_id: "0b8f5a2e-6c1d-1f3a-bb7e-2d4c6e8f0a1b" }],
    ["a large offset", { sample_offset: Number.MAX_SAFE_INTEGER }],
  ])("accepts %s", (_name, change) => {
    expect(() => readAudioFrame(audioFrame(change))).not.toThrow();
  });

  // The 49156-character text is valid Base64 of an even byte count: only its length is wrong.
  const refused: ReadonlyArray<readonly [string, Record<string, unknown>]> = [
    ["chunk_count 33", { chunk_count: 33 }],
    ["chunk_count 0", { chunk_count: 0, chunk_index: 0 }],
    ["chunk_index equal to chunk_count", { chunk_index: 1, chunk_count: 1 }],
    ["a negative chunk_index", { chunk_index: -1 }],
    ["a fractional sample_offset", { sample_offset: 1.5 }],
    ["a negative sample_offset", { sample_offset: -1 }],
    ["an unsafe sample_offset", { sample_offset: 2 ** 53 }],
    ["a chunk_count given as text", { chunk_count: "1" }],
    ["49153 Base64 characters", { pcm16_base64: rampBase64(18432) + "A" }],
    ["49156 Base64 characters", { pcm16_base64: rampBase64(18433) }],
    ["empty Base64", { pcm16_base64: "" }],
    ["an odd byte count", { pcm16_base64: Buffer.from([1, 2, 3]).toString("base64") }],
    ["a length that is not a multiple of 4", { pcm16_base64: "AAAAAA" }],
    ["'=' inside the text", { pcm16_base64: "AA==AAAA" }],
    ["a character outside the alphabet", { pcm16_base64: "AA-A" }],
    ["a delivery_id without 'delivery-'", { delivery_id: "3c6a1f8e-9d2b-4a7c-b5e0-1f4d8c2a6e3b" }],
    ["a delivery_id with an upper-case id", { delivery_id: "delivery-3C6A1F8E-9D2B-4A7C-B5E0-1F4D8C2A6E3B" }],
    ["an upper-case session id", { session_id: SESSION_ID.toUpperCase() }],
    ["a session id of version 0", { session_id: "0b8f5a2e-6c1d-0f3a-9b7e-2d4c6e8f0a1b" }],
    ["a session id of variant c", { session_id: "0b8f5a2e-6c1d-4f3a-cb7e-2d4c6e8f0a1b" }],
    ["an empty response_id", { response_id: "" }],
    ["an item_id of 129 characters", { item_id: "i".repeat(129) }],
    ["schema_version 2", { schema_version: 2 }],
    ["another type", { type: "vq.direct.output_item" }],
    ["an eleventh key", { extra: 1 }],
  ];
  it.each(refused)("refuses %s", (_name, change) => {
    expect(plainThrownCode(() => readAudioFrame(audioFrame(change)))).toBe(
      "direct_audio_invalid_frame",
    );
  });

  it("refuses a frame without one of its keys, and a value that is no record", () => {
    for (const key of Object.keys(audioFrame())) {
      const frame = audioFrame();
      delete frame[key];
      expect(plainThrownCode(() => readAudioFrame(frame))).toBe("direct_audio_invalid_frame");
    }
    for (const value of [null, "frame", [audioFrame()]]) {
      expect(plainThrownCode(() => readAudioFrame(value))).toBe("direct_audio_invalid_frame");
    }
  });
});

describe("readOutputItem", () => {
  it("reads a declaration of each phase and status", () => {
    for (const phase of ["commentary", "final_answer", "unknown"]) {
      for (const status of ["started", "completed"]) {
        expect(readOutputItem(outputItem({ phase, status, output_index: 63 }))).toEqual({
          sessionId: SESSION_ID,
          responseId: "resp_1",
          itemId: "item_a",
          outputIndex: 63,
          phase,
          status,
        });
      }
    }
  });

  it.each([
    ["output_index 64", { output_index: 64 }],
    ["a negative output_index", { output_index: -1 }],
    ["an item id with a blank", { item_id: "item a" }],
    ["an item id of 129 characters", { item_id: "i".repeat(129) }],
    ["a response id with a slash", { response_id: "resp/1" }],
    ["an unknown phase", { phase: "final" }],
    ["an unknown status", { status: "done" }],
    ["an upper-case session id", { session_id: SESSION_ID.toUpperCase() }],
    ["schema_version 2", { schema_version: 2 }],
    ["a ninth key", { content_index: 0 }],
  ])("refuses %s", (_name, change) => {
    expect(plainThrownCode(() => readOutputItem(outputItem(change)))).toBe(
      "output_declaration_invalid",
    );
  });
});
