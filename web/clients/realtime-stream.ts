// One pulled stream of the realtime commands (a voice session or a text stream) as its page client
// runs it: the stream key it was opened under, the guard that runs around every command, the close
// sent at once when the caller aborts, and the close sent at its end.
import type { RequestKey } from "./auth/ports";
import type { Invoke } from "./bridge";
import { hasExactKeys } from "./validate";

/** What differs between the two families. */
export interface StreamFamily {
  readonly closeCommand: string;
  /** The family's error for the caller's abort, and for a sign-in that moved on. */
  readonly cancelled: () => Error;
  readonly stale: () => Error;
}

export interface StreamPorts {
  readonly invoke: Invoke;
  readonly getEpoch: () => number;
  readonly authenticated: () => boolean;
}

export class RealtimeStream {
  /** The current epoch and a fresh request id: every command of the stream names them. */
  readonly key: RequestKey;
  private opened = false;
  private readonly onAbort = () => {
    if (this.opened) {
      this.sendClose().catch(() => undefined);
    }
  };

  constructor(
    private readonly ports: StreamPorts,
    private readonly family: StreamFamily,
    private readonly signal: AbortSignal,
  ) {
    this.key = Object.freeze({ requestId: crypto.randomUUID(), authEpoch: ports.getEpoch() });
    signal.addEventListener("abort", this.onAbort);
  }

  /** Whether the stream's epoch is still the page's and the user still signed in. */
  isCurrent(): boolean {
    return this.ports.getEpoch() === this.key.authEpoch && this.ports.authenticated();
  }

  /** Throws the family's error when the caller aborted, or when the sign-in moved on. */
  guard(): void {
    if (this.signal.aborted) {
      throw this.family.cancelled();
    }
    if (!this.isCurrent()) {
      throw this.family.stale();
    }
  }

  /** Calls a command of the stream with the guard before and after it, also after a rejection
   *  (so that an abort or a sign-in change wins over what the native side answered). */
  command(command: string, request: object): Promise<unknown> {
    return this.call(command, request, false);
  }

  /** Opens the stream with `request`: like `command`, and from the moment the open answers the
   *  native side may hold the stream, so it is closed at the end whatever the answer was. */
  open(command: string, request: object): Promise<unknown> {
    return this.call(command, request, true);
  }

  private async call(
    command: string,
    request: object,
    opens: boolean,
  ): Promise<unknown> {
    this.guard();
    let reply: unknown;
    try {
      reply = await this.ports.invoke(command, { request });
    } catch (failure) {
      this.guard();
      throw failure;
    }
    this.opened ||= opens;
    this.guard();
    return reply;
  }

  /** Whether `reply` has exactly the echo keys (and `required` and `optional` beside them) with
   *  schemaVersion 1 and the stream's own key. */
  isEcho(
    reply: unknown,
    required: readonly string[] = [],
    optional: readonly string[] = [],
  ): reply is Readonly<Record<string, unknown>> {
    return (
      hasExactKeys(reply, ["schemaVersion", "requestId", "authEpoch", ...required], optional) &&
      reply.schemaVersion === 1 &&
      reply.requestId === this.key.requestId &&
      reply.authEpoch === this.key.authEpoch
    );
  }

  /** Ends the stream: stops watching the signal and, when the stream was opened, closes it.
   *  Answers the close's failure when it failed while the stream's sign-in is still current (the
   *  native stream may still be open), else undefined: after a sign-in change the native side has
   *  closed it already. */
  async end(): Promise<{ readonly failure: unknown } | undefined> {
    this.signal.removeEventListener("abort", this.onAbort);
    if (!this.opened) {
      return undefined;
    }
    try {
      await this.sendClose();
      return undefined;
    } catch (failure) {
      return this.isCurrent() ? { failure } : undefined;
    }
  }

  private async sendClose(): Promise<void> {
    await this.ports.invoke(this.family.closeCommand, { request: this.key });
  }
}
