// AnswerAudioDecoder: the order of chunks within an answer (runs, offsets, items), the output-item
// rules as the conversation reaches them, and when a response may complete. Every refusal must
// leave the decoder exactly as it was: the next valid step still goes through.
import { describe, expect, it } from "vitest";
import {
  OTHER_SESSION_ID,
  SESSION_ID,
  audioFrame,
  outputItem,
} from "../../test-support/answer-frames";
import { plainThrownCode } from "../../test-support/rejection";
import { AnswerAudioDecoder } from "./decoder";

const CHUNK = 240;

/** `action` refused with `code`, the decoder unchanged by it. */
function expectRefused(decoder: AnswerAudioDecoder, action: () => unknown, code: string): void {
  const before = structuredClone(decoder);
  expect(plainThrownCode(action)).toBe(code);
  expect(decoder).toEqual(before);
}

describe("the decoder's session", () => {
  it.each(["", SESSION_ID.toUpperCase(), "0b8f5a2e-6c1d-9f3a-9b7e-2d4c6e8f0a1b"])(
    "refuses the session id %j",
    (id) => {
      expect(plainThrownCode(() => new AnswerAudioDecoder(id))).toBe("direct_audio_invalid_frame");
    },
  );

  it("refuses a response while one is current, and a response id of 129 characters", () => {
    const decoder = new AnswerAudioDecoder(SESSION_ID);
    expectRefused(decoder, () => decoder.begin("r".repeat(129)), "direct_audio_invalid_frame");
    decoder.begin("resp_1");
    expectRefused(decoder, () => decoder.begin("resp_2"), "direct_audio_invalid_frame");
  });
});

describe("chunk order", () => {
  /** A decoder inside a run of three chunks, after its first chunk. */
  function afterFirstChunk(): AnswerAudioDecoder {
    const decoder = new AnswerAudioDecoder(SESSION_ID);
    decoder.begin("resp_1");
    decoder.decode(audioFrame({ chunk_count: 3 }));
    return decoder;
  }
  const next = { chunk_index: 1, chunk_count: 3, sample_offset: CHUNK };

  it.each([
    ["another response", { response_id: "resp_2" }],
    ["another session", { session_id: OTHER_SESSION_ID }],
    ["a skipped offset", { sample_offset: CHUNK + 1 }],
    ["an offset that goes back", { sample_offset: 0 }],
    ["a repeated index", { chunk_index: 0 }],
    ["a skipped index", { chunk_index: 2 }],
    ["a count that changes mid-run", { chunk_count: 4 }],
    ["an item switch mid-run", { item_id: "item_b" }],
    ["a frame that fails its own checks", { chunk_count: 33 }],
  ])("refuses %s and then takes the right chunk", (_name, change) => {
    const decoder = afterFirstChunk();
    expectRefused(decoder, () => decoder.decode(audioFrame({ ...next, ...change })), "direct_audio_invalid_frame");
    expect(decoder.decode(audioFrame(next)).sampleOffset).toBe(CHUNK);
  });

  it("refuses audio while no response is current", () => {
    const decoder = new AnswerAudioDecoder(SESSION_ID);
    expectRefused(decoder, () => decoder.decode(audioFrame()), "direct_audio_invalid_frame");
  });

  it("continues a second run of the same item at the next offset with index 0", () => {
    const decoder = new AnswerAudioDecoder(SESSION_ID);
    decoder.begin("resp_1");
    const offsets = [
      audioFrame({ chunk_count: 2 }),
      audioFrame({ chunk_index: 1, chunk_count: 2, sample_offset: CHUNK }),
      audioFrame({ chunk_index: 0, chunk_count: 1, sample_offset: 2 * CHUNK }),
      audioFrame({ chunk_index: 0, chunk_count: 5, sample_offset: 3 * CHUNK }),
    ].map((frame) => decoder.decode(frame).sampleOffset);
    expect(offsets).toEqual([0, CHUNK, 2 * CHUNK, 3 * CHUNK]);
  });

  it("hands on the chunk in its place", () => {
    const decoder = new AnswerAudioDecoder(SESSION_ID);
    decoder.begin("resp_1");
    decoder.decode(audioFrame());
    const chunk = decoder.decode(audioFrame({ sample_offset: CHUNK }));
    expect(chunk).toMatchObject({
      sessionId: SESSION_ID,
      responseId: "resp_1",
      itemId: "item_a",
      sampleOffset: CHUNK,
    });
    expect(chunk.samples).toHaveLength(CHUNK);
  });

  it("refuses another item between runs of an undeclared response", () => {
    const decoder = new AnswerAudioDecoder(SESSION_ID);
    decoder.begin("resp_1");
    decoder.decode(audioFrame());
    expectRefused(
      decoder,
      () => decoder.decode(audioFrame({ item_id: "item_b", sample_offset: CHUNK })),
      "direct_audio_invalid_frame",
    );
  });

  it("ends an item's audio only at the end of a run, for the current item", () => {
    const decoder = new AnswerAudioDecoder(SESSION_ID);
    decoder.begin("resp_1");
    expectRefused(decoder, () => decoder.end("resp_1", "item_a"), "direct_audio_invalid_frame");
    decoder.decode(audioFrame({ chunk_count: 2 }));
    expectRefused(decoder, () => decoder.end("resp_1", "item_a"), "direct_audio_invalid_frame");
    decoder.decode(audioFrame({ chunk_index: 1, chunk_count: 2, sample_offset: CHUNK }));
    expectRefused(decoder, () => decoder.end("resp_1", "item_b"), "direct_audio_invalid_frame");
    expectRefused(decoder, () => decoder.end("resp_2", "item_a"), "direct_audio_invalid_frame");
    decoder.end("resp_1", "item_a");
    // Undeclared: the response is over, so a second end and more audio have nothing to belong to.
    expectRefused(decoder, () => decoder.end("resp_1", "item_a"), "direct_audio_invalid_frame");
    expectRefused(
      decoder,
      () => decoder.decode(audioFrame({ sample_offset: 2 * CHUNK })),
      "direct_audio_invalid_frame",
    );
  });
});

// A small script of answer events for the declaration rules; audio steps are runs of one chunk at
// the running offset.
type Step =
  | readonly ["declare" | "close", string, number, string?]
  | readonly ["audio" | "end", string]
  | readonly ["text", Readonly<Record<string, unknown>>]
  | readonly ["complete", boolean];

class Script {
  readonly decoder = new AnswerAudioDecoder(SESSION_ID);
  private offset = 0;

  constructor(readonly response = "resp_1") {
    this.decoder.begin(response);
  }

  run(...steps: readonly Step[]): this {
    for (const step of steps) {
      this.step(step);
    }
    return this;
  }

  step(step: Step): void {
    const d = this.decoder;
    switch (step[0]) {
      case "declare":
      case "close":
        d.itemEvent(
          outputItem({
            response_id: this.response,
            item_id: step[1],
            output_index: step[2],
            phase: step[3] ?? "final_answer",
            status: step[0] === "declare" ? "started" : "completed",
          }),
        );
        return;
      case "audio":
        d.decode(audioFrame({ response_id: this.response, item_id: step[1], sample_offset: this.offset }));
        this.offset += CHUNK;
        return;
      case "end":
        d.end(this.response, step[1]);
        return;
      case "text":
        d.text({ response_id: this.response, ...step[1] });
        return;
      case "complete":
        d.complete(this.response, step[1]);
        return;
    }
  }
}

describe("output-item declarations", () => {
  it("takes a declared voice answer: commentary text, then two audio items in order", () => {
    const script = new Script().run(
      ["declare", "note", 0, "commentary"],
      ["text", { item_id: "note", output_index: 0, content_index: 0 }],
      ["close", "note", 0, "commentary"],
      ["declare", "item_a", 1],
      ["declare", "item_b", 2],
      ["audio", "item_a"],
      ["audio", "item_a"],
      ["end", "item_a"],
      ["close", "item_a", 1],
      ["audio", "item_b"],
      ["text", { item_id: "item_b" }],
      ["end", "item_b"],
      ["close", "item_b", 2],
    );
    expect(script.decoder.declared()).toBe(true);
    script.run(["complete", true]);
    expect(script.decoder.declared()).toBe(false);
  });

  it("counts the offset on across items of a declared response", () => {
    const script = new Script().run(["declare", "item_a", 0], ["declare", "item_b", 1], ["audio", "item_a"], ["end", "item_a"]);
    const chunk = script.decoder.decode(audioFrame({ item_id: "item_b", sample_offset: CHUNK }));
    expect(chunk.sampleOffset).toBe(CHUNK);
  });

  const sixtyFour: Step[] = Array.from({ length: 64 }, (_, i) => ["declare", `item_${i}`, i] as const);

  // Each row: the steps that go through, the step refused, its code.
  const refused: ReadonlyArray<readonly [string, readonly Step[], Step, string]> = [
    ["an output_index that skips a position", [["declare", "item_a", 0]], ["declare", "item_b", 2], "output_declaration_invalid"],
    ["an output_index of 64", sixtyFour, ["declare", "item_64", 64], "output_declaration_invalid"],
    ["an item id used twice", [["declare", "item_a", 0]], ["declare", "item_a", 1], "output_declaration_invalid"],
    ["a declaration after undeclared audio", [["audio", "item_a"]], ["declare", "item_a", 0], "output_declaration_invalid"],
    ["a declaration after an undeclared delta", [["text", {}]], ["declare", "item_a", 0], "output_declaration_invalid"],
    ["audio on an undeclared item", [["declare", "item_a", 0]], ["audio", "item_b"], "output_item_mismatch"],
    ["audio on a later item while an earlier one is open", [["declare", "item_a", 0], ["declare", "item_b", 1], ["audio", "item_a"]], ["audio", "item_b"], "output_item_overlap"],
    ["audio on a later item while an earlier one without audio is open", [["declare", "item_a", 0], ["declare", "item_b", 1]], ["audio", "item_b"], "output_item_overlap"],
    ["audio back on an earlier item", [["declare", "item_a", 0], ["declare", "item_b", 1], ["audio", "item_a"], ["end", "item_a"], ["audio", "item_b"]], ["audio", "item_a"], "audio_after_done"],
    ["audio after the item's audio ended", [["declare", "item_a", 0], ["audio", "item_a"], ["end", "item_a"]], ["audio", "item_a"], "audio_after_done"],
    ["audio on a completed item", [["declare", "item_a", 0], ["declare", "item_b", 1], ["close", "item_a", 0]], ["audio", "item_a"], "output_item_after_done"],
    ["a second audio end", [["declare", "item_a", 0], ["audio", "item_a"], ["end", "item_a"]], ["end", "item_a"], "audio_done_duplicate"],
    ["completing an item whose audio is still open", [["declare", "item_a", 0], ["audio", "item_a"]], ["close", "item_a", 0], "output_items_incomplete"],
    ["completing an item under another phase", [["declare", "item_a", 0, "commentary"]], ["close", "item_a", 0], "output_items_incomplete"],
    ["completing an item at another position", [["declare", "item_a", 0], ["declare", "item_b", 1]], ["close", "item_a", 1], "output_item_mismatch"],
    ["completing an item twice", [["declare", "item_a", 0], ["close", "item_a", 0]], ["close", "item_a", 0], "output_item_after_done"],
    ["completing the response with an item still open", [["declare", "item_a", 0], ["audio", "item_a"], ["end", "item_a"]], ["complete", true], "output_items_incomplete"],
    ["an item with audio that never ended its audio", [["declare", "item_a", 0], ["audio", "item_a"]], ["complete", true], "output_items_incomplete"],
    ["an item without audio still open", [["declare", "item_a", 0]], ["complete", false], "output_items_incomplete"],
    ["a voice answer without an audio item", [["declare", "item_a", 0], ["close", "item_a", 0]], ["complete", true], "output_items_incomplete"],
    ["a delta on an unknown item", [["declare", "item_a", 0]], ["text", { item_id: "item_b" }], "output_item_mismatch"],
    ["a delta with another output_index", [["declare", "item_a", 0]], ["text", { item_id: "item_a", output_index: 1 }], "output_item_mismatch"],
    ["a delta with a content_index of 1", [["declare", "item_a", 0]], ["text", { item_id: "item_a", content_index: 1 }], "output_content_mismatch"],
    ["a delta on a completed item", [["declare", "item_a", 0], ["close", "item_a", 0]], ["text", { item_id: "item_a" }], "output_item_after_done"],
  ];
  it.each(refused)("refuses %s", (_name, before, step, code) => {
    const script = new Script().run(...before);
    expectRefused(script.decoder, () => script.step(step), code);
  });

  it("refuses a declaration of another response or session", () => {
    const script = new Script();
    const d = script.decoder;
    expectRefused(d, () => d.itemEvent(outputItem({ response_id: "resp_2" })), "event_mismatch");
    expectRefused(d, () => d.itemEvent(outputItem({ session_id: OTHER_SESSION_ID })), "output_declaration_invalid");
    expectRefused(d, () => d.itemEvent(outputItem({ output_index: 64 })), "output_declaration_invalid");
    const idle = new AnswerAudioDecoder(SESSION_ID);
    expectRefused(idle, () => idle.itemEvent(outputItem()), "event_mismatch");
  });

  it("refuses a response id that no declaration could name", () => {
    const decoder = new AnswerAudioDecoder(SESSION_ID);
    expectRefused(decoder, () => decoder.begin("resp 1"), "output_declaration_invalid");
    decoder.begin("resp_1");
  });
});

describe("completion", () => {
  it("of an undeclared voice answer names the response whose audio ended", () => {
    const script = new Script().run(["audio", "item_a"]);
    const d = script.decoder;
    // Before its audio ended, no response may complete as a voice answer.
    expectRefused(d, () => d.complete("resp_1", true), "direct_audio_invalid_frame");
    script.run(["end", "item_a"]);
    expectRefused(d, () => d.complete("resp_2", true), "direct_audio_invalid_frame");
    expectRefused(d, () => d.complete("resp_1", false), "direct_audio_invalid_frame");
    d.complete("resp_1", true);
    d.begin("resp_2");
  });

  it("of an undeclared text answer names the current response", () => {
    const script = new Script().run(["text", {}]);
    const d = script.decoder;
    expectRefused(d, () => d.complete("resp_2", false), "direct_audio_invalid_frame");
    expectRefused(d, () => d.complete("resp_1", true), "direct_audio_invalid_frame");
    d.complete("resp_1", false);
    expectRefused(d, () => d.complete("resp_1", false), "direct_audio_invalid_frame");
  });

  it("of a declared response names that response", () => {
    const script = new Script().run(["declare", "item_a", 0], ["close", "item_a", 0]);
    expectRefused(script.decoder, () => script.decoder.complete("resp_2", false), "event_mismatch");
    script.decoder.complete("resp_1", false);
  });

  it("takes a delta of the last ended response while none is current, and no other", () => {
    const script = new Script().run(["audio", "item_a"], ["end", "item_a"]);
    const d = script.decoder;
    d.text({ response_id: "resp_1", item_id: "item_a" });
    expectRefused(d, () => d.text({ response_id: "resp_2" }), "event_mismatch");
    d.complete("resp_1", true);
    // Completed: the response is forgotten.
    expectRefused(d, () => d.text({ response_id: "resp_1" }), "event_mismatch");
  });

  it("refuses a delta of another response while one is current", () => {
    const script = new Script();
    expectRefused(script.decoder, () => script.decoder.text({ response_id: "resp_2" }), "event_mismatch");
  });

  it("lets a new response begin at once after a fence, from offset 0", () => {
    const decoder = new AnswerAudioDecoder(SESSION_ID);
    decoder.begin("resp_1");
    decoder.itemEvent(outputItem());
    decoder.decode(audioFrame({ chunk_count: 3 }));
    decoder.fence();
    expect(decoder.declared()).toBe(false);
    decoder.begin("resp_2");
    const chunk = decoder.decode(audioFrame({ response_id: "resp_2", item_id: "item_b" }));
    expect(chunk.sampleOffset).toBe(0);
    expectRefused(decoder, () => decoder.complete("resp_1", true), "direct_audio_invalid_frame");
  });
});
