// The output items one response declares, and the rules their audio, text and ends must keep: items
// come in declaration order, audio moves forward through them one item at a time, and a response
// completes only when every item it opened has ended. Each broken rule throws its own code, checked
// before anything changes, so a refused call leaves the ledger as it was.
import { codeError } from "../../clients/errors";
import {
  DECLARATION_INVALID,
  MAX_OUTPUT_ITEMS,
  OUTPUT_ID_PATTERN,
  isOutputPhase,
  type OutputPhase,
} from "./frames";

export const LEDGER_CODES = [
  DECLARATION_INVALID,
  "event_mismatch",
  "output_item_mismatch",
  "output_content_mismatch",
  "output_item_after_done",
  "audio_after_done",
  "output_item_overlap",
  "audio_done_duplicate",
  "completed_before_audio_done",
  "output_items_incomplete",
] as const;
export type LedgerCode = (typeof LEDGER_CODES)[number];

function refuse(code: LedgerCode): never {
  throw codeError(code);
}

interface Item {
  readonly id: string;
  readonly phase: OutputPhase;
  closed: boolean;
  audio: boolean;
  audioDone: boolean;
}

export class OutputItemLedger {
  private response: string | null = null;
  private items: Item[] = [];
  /** Position of the item that last carried audio; -1 before any. */
  private audioIndex = -1;

  /** Whether the response has declared at least one item. */
  declared(): boolean {
    return this.items.length > 0;
  }

  begin(responseId: string): void {
    if (!OUTPUT_ID_PATTERN.test(responseId)) {
      refuse(DECLARATION_INVALID);
    }
    this.response = responseId;
    this.items = [];
    this.audioIndex = -1;
  }

  /** An item "started": the next position, an id not used before in this response. */
  declare(responseId: string, itemId: string, outputIndex: number, phase: OutputPhase): void {
    this.requireResponse(responseId);
    if (
      !OUTPUT_ID_PATTERN.test(itemId) ||
      outputIndex !== this.items.length ||
      outputIndex >= MAX_OUTPUT_ITEMS ||
      this.items.some((item) => item.id === itemId) ||
      !isOutputPhase(phase)
    ) {
      refuse(DECLARATION_INVALID);
    }
    this.items.push({ id: itemId, phase, closed: false, audio: false, audioDone: false });
  }

  /** A transcript or text delta of an item; the indices are checked when given. */
  text(responseId: string, itemId: unknown, outputIndex?: unknown, contentIndex?: unknown): void {
    this.lookup(responseId, itemId, outputIndex, contentIndex);
  }

  /** Audio of an item: never behind the item that last carried audio, never while an earlier item
   *  is still open without having ended its audio. */
  audio(responseId: string, itemId: string): void {
    const item = this.lookup(responseId, itemId);
    if (item.audioDone) {
      refuse("audio_after_done");
    }
    const position = this.items.indexOf(item);
    const earlierOpen = this.items
      .slice(0, position)
      .some((earlier) => !earlier.closed && !earlier.audioDone);
    if (position < this.audioIndex || earlierOpen) {
      refuse("output_item_overlap");
    }
    item.audio = true;
    this.audioIndex = position;
  }

  endAudio(responseId: string, itemId: string): void {
    const item = this.lookup(responseId, itemId);
    if (item.audioDone) {
      refuse("audio_done_duplicate");
    }
    if (!item.audio) {
      refuse("completed_before_audio_done");
    }
    item.audioDone = true;
  }

  /** An item "completed": with the phase it was declared with, its audio (if any) ended. */
  endItem(responseId: string, itemId: string, outputIndex: number, phase: OutputPhase): void {
    const item = this.lookup(responseId, itemId, outputIndex);
    if (phase !== item.phase || (item.audio && !item.audioDone)) {
      refuse("output_items_incomplete");
    }
    item.closed = true;
  }

  /** The end of the response: every item closed with its audio ended, and a voice answer has
   *  carried audio on at least one item. */
  complete(responseId: string, voice: boolean): void {
    this.requireResponse(responseId);
    const items = this.items;
    if (
      items.length === 0 ||
      items.some((item) => !item.closed || (item.audio && !item.audioDone)) ||
      (voice && !items.some((item) => item.audio))
    ) {
      refuse("output_items_incomplete");
    }
  }

  private requireResponse(responseId: string): void {
    if (this.response === null || responseId !== this.response) {
      refuse("event_mismatch");
    }
  }

  private lookup(
    responseId: string,
    itemId: unknown,
    outputIndex?: unknown,
    contentIndex?: unknown,
  ): Item {
    this.requireResponse(responseId);
    const position = this.items.findIndex((item) => item.id === itemId);
    const item = this.items[position];
    if (item === undefined || (outputIndex !== undefined && outputIndex !== position)) {
      refuse("output_item_mismatch");
    }
    if (contentIndex !== undefined && contentIndex !== 0) {
      refuse("output_content_mismatch");
    }
    if (item.closed) {
      refuse("output_item_after_done");
    }
    return item;
  }
}
