// Serves a `*_next` command: each call takes the next queued item, or waits for one until its
// deadline and then gets the deadline's answer.
import type { Behaviour } from "./double";
import type { Answer } from "./wire";

export class LongPoll {
  private readonly items: Answer[] = [];
  private readonly waiters: Array<{
    resolve: (answer: Answer) => void;
    timer: ReturnType<typeof setTimeout>;
  }> = [];

  /** `onDeadline` answers a call that waited `deadlineMs` (1 s by default, as the native side
   *  waits; tests pass less) without an item. */
  constructor(
    private readonly onDeadline: () => Answer,
    private readonly deadlineMs = 1000,
  ) {}

  /** Queues an item, or hands it to the oldest waiting call. */
  push(answer: Answer): void {
    const waiter = this.waiters.shift();
    if (waiter === undefined) {
      this.items.push(answer);
      return;
    }
    clearTimeout(waiter.timer);
    waiter.resolve(answer);
  }

  readonly behaviour: Behaviour = () => {
    const item = this.items.shift();
    if (item !== undefined) {
      return item;
    }
    return new Promise<Answer>((resolve) => {
      const waiter = {
        resolve,
        timer: setTimeout(() => {
          this.waiters.splice(this.waiters.indexOf(waiter), 1);
          resolve(this.onDeadline());
        }, this.deadlineMs),
      };
      this.waiters.push(waiter);
    });
  };
}
