// The ledger rules that the decoder never lets a call reach, checked on the ledger itself.
import { describe, expect, it } from "vitest";
import { plainThrownCode } from "../../test-support/rejection";
import { OutputItemLedger } from "./output-item-ledger";

describe("OutputItemLedger", () => {
  it("names no response before begin", () => {
    const ledger = new OutputItemLedger();
    expect(plainThrownCode(() => ledger.declare("resp_1", "item_a", 0, "final_answer"))).toBe(
      "event_mismatch",
    );
  });

  it("refuses an audio end before any audio of the item", () => {
    const ledger = new OutputItemLedger();
    ledger.begin("resp_1");
    ledger.declare("resp_1", "item_a", 0, "final_answer");
    expect(plainThrownCode(() => ledger.endAudio("resp_1", "item_a"))).toBe(
      "completed_before_audio_done",
    );
    ledger.audio("resp_1", "item_a");
    ledger.endAudio("resp_1", "item_a");
  });

  it("starts each response with no items", () => {
    const ledger = new OutputItemLedger();
    ledger.begin("resp_1");
    ledger.declare("resp_1", "item_a", 0, "final_answer");
    ledger.begin("resp_2");
    expect(ledger.declared()).toBe(false);
    ledger.declare("resp_2", "item_a", 0, "final_answer");
  });
});
