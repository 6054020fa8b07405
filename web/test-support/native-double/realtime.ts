// The double's model of the realtime sessions (voice sessions and text streams) as far as a page
// can see them: a registry of at most six sessions keyed by (requestId, authEpoch), each with a
// queue of replies that its pull command long-polls, an ending, and the sign-in it is bound to.
// Each family's model builds its commands on it.
import { Hold, type Behaviour, type CallRecord, type NativeDouble } from "./double";
import { isAnswer, readRequestRecord, type RecordFields } from "./request-record";
import type { SignInModel } from "./sign-in";
import { reject, value, type Answer } from "./wire";

export const CANONICAL_UUID =
  /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

/** The most sessions a registry holds, ended ones included until they are removed. */
export const MAX_SESSIONS = 6;

export type Family = "voice_events" | "text_events";

export interface SessionKey {
  readonly requestId: string;
  readonly authEpoch: number;
}

const keyText = (key: SessionKey) => `${key.authEpoch} ${key.requestId}`;

// Polls `condition` until it holds; after the deadline (a hang guard) fails with `state`.
async function waitUntil(condition: () => boolean, state: () => string, deadlineMs: number): Promise<void> {
  const limit = Date.now() + deadlineMs;
  while (!condition()) {
    if (Date.now() > limit) {
      throw new Error(`native double: ${state()} at the deadline`);
    }
    await new Promise((resolve) => setTimeout(resolve, 2));
  }
}

/** The length of a queued reply's frame as the service sent it: its JSON text in UTF-8 bytes. */
function frameLength(reply: unknown): number {
  const frame = typeof reply === "object" && reply !== null && "frame" in reply ? reply.frame : reply;
  return Buffer.byteLength(JSON.stringify(frame ?? null));
}

/** The reply that echoes a session's key: what its open (and a voice session's ready) answer. */
export function echo(key: SessionKey): Record<string, unknown> {
  return { schemaVersion: 1, requestId: key.requestId, authEpoch: key.authEpoch };
}

/** The bounds of a session's delivery queue: what the native side holds for a page that has not
 *  pulled yet. A frame past them waits in the connection (the native side stops reading its
 *  socket) until pulls make room; a page that pulls nothing for `stallMs` while a frame waits ends
 *  the session with `code`. */
export interface DeliveryBound {
  readonly records: number;
  readonly bytes: number;
  readonly stallMs: number;
  readonly code: string;
}

/** One session as the double holds it. Tests script it: replies for its pulls, readiness, an
 *  ending. */
export class RealtimeSession {
  /** Closed by the page (or by the double for the page). */
  closed = false;
  /** Its sign-in has moved on. */
  stale = false;
  ready: boolean;
  /** The most records that waited for the page at once. */
  mostQueued = 0;
  /** The most frames that waited in the connection behind a full queue at once. */
  mostHeld = 0;
  /** Whether the page pulled nothing for the stall limit while a frame waited, which ended the
   *  session. */
  overflowed = false;
  private readonly replies: unknown[] = [];
  /** Frames the full queue left in the connection, in order. */
  private readonly held: unknown[] = [];
  private stallTimer: ReturnType<typeof setTimeout> | undefined;
  private queuedBytes = 0;
  private terminal: string | undefined;
  private readonly watchers = new Set<() => void>();

  constructor(
    readonly family: Family,
    readonly key: SessionKey,
    /** The open request as the page sent it. */
    readonly request: Readonly<Record<string, unknown>>,
    ready: boolean,
    /** The delivery queue's bounds, or none for an unbounded queue. */
    private readonly bound?: DeliveryBound,
  ) {
    this.ready = ready;
  }

  /** Queues a reply of the pull: the echo keys followed by `members` (`frame`, and `timing` for
   *  voice). */
  push(members: Readonly<Record<string, unknown>>): this {
    return this.pushRaw({ ...echo(this.key), ...members });
  }

  /** Queues a reply exactly as given, malformed ones included. A bounded queue that holds its
   *  most records already, or whose bytes would go past its limit, leaves it (and everything after
   *  it) waiting in the connection until pulls make room, as the native side does; the stall limit
   *  then starts. */
  pushRaw(reply: unknown): this {
    if (this.overflowed) {
      return this;
    }
    if (this.bound !== undefined && this.terminal === undefined) {
      if (this.held.length > 0 || !this.fits(reply)) {
        this.held.push(reply);
        this.mostHeld = Math.max(this.mostHeld, this.held.length);
        this.restartStall();
        return this;
      }
      this.queuedBytes += frameLength(reply);
    }
    this.replies.push(reply);
    this.mostQueued = Math.max(this.mostQueued, this.replies.length);
    this.changed();
    return this;
  }

  private fits(reply: unknown): boolean {
    const bound = this.bound!;
    return (
      this.replies.length < bound.records && this.queuedBytes + frameLength(reply) <= bound.bytes
    );
  }

  /** Starts the stall limit again while a frame waits: every pull counts as the page's progress. */
  private restartStall(): void {
    clearTimeout(this.stallTimer);
    this.stallTimer = undefined;
    if (this.held.length === 0 || this.bound === undefined) {
      return;
    }
    const bound = this.bound;
    this.stallTimer = setTimeout(() => {
      this.stallTimer = undefined;
      this.overflowed = true;
      this.replies.length = 0;
      this.held.length = 0;
      this.queuedBytes = 0;
      this.end(bound.code);
    }, bound.stallMs);
  }

  /** Moves what waits in the connection into the queue while it fits. */
  private admitHeld(): void {
    while (this.held.length > 0 && this.fits(this.held[0])) {
      const reply = this.held.shift();
      this.queuedBytes += frameLength(reply);
      this.replies.push(reply);
      this.mostQueued = Math.max(this.mostQueued, this.replies.length);
    }
  }

  /** Ends the session with `code`, which its pulls answer once the queue is empty. */
  end(code: string): this {
    this.terminal = code;
    this.changed();
    return this;
  }

  markReady(): this {
    this.ready = true;
    this.changed();
    return this;
  }

  /** How many calls wait on the session now. */
  get waiting(): number {
    return this.watchers.size;
  }

  /** Resolves once `count` calls wait on the session, with a generous deadline as a hang guard. */
  untilWaiting(count = 1, deadlineMs = 20_000): Promise<void> {
    return waitUntil(
      () => this.watchers.size >= count,
      () => `${this.watchers.size} of ${count} calls wait on the session`,
      deadlineMs,
    );
  }

  // ---- for the models ----

  /** The code a call gets when the session is closed or its sign-in moved on, else undefined. */
  closingCode(): string | undefined {
    if (this.stale) {
      return `${this.family}_stale`;
    }
    return this.closed ? `${this.family}_cancelled` : undefined;
  }

  /** The next queued reply, else the ending's code, else undefined. */
  take(): Answer | undefined {
    if (this.replies.length > 0) {
      const reply = this.replies.shift();
      if (this.bound !== undefined) {
        this.queuedBytes -= frameLength(reply);
        if (this.held.length > 0) {
          this.admitHeld();
          this.restartStall();
        }
      }
      return value(reply);
    }
    return this.terminal === undefined ? undefined : reject(this.terminal);
  }

  get ending(): string | undefined {
    return this.terminal;
  }

  close(): void {
    clearTimeout(this.stallTimer);
    this.held.length = 0;
    this.closed = true;
    this.changed();
  }

  markStale(): void {
    this.stale = true;
    this.changed();
  }

  /** Waits until `check` answers (it is asked now and after every change of the session), or
   *  until `deadlineMs` passes and `onDeadline` answers. */
  waitFor(
    check: () => Answer | undefined,
    deadline?: { readonly ms: number; readonly answer: () => Answer },
  ): Promise<Answer> {
    const now = check();
    if (now !== undefined) {
      return Promise.resolve(now);
    }
    return new Promise<Answer>((resolve) => {
      let timer: ReturnType<typeof setTimeout> | undefined;
      const finish = (answer: Answer) => {
        this.watchers.delete(watcher);
        clearTimeout(timer);
        resolve(answer);
      };
      const watcher = () => {
        const answer = check();
        if (answer !== undefined) {
          finish(answer);
        }
      };
      this.watchers.add(watcher);
      if (deadline !== undefined) {
        timer = setTimeout(() => finish(deadline.answer()), deadline.ms);
      }
    });
  }

  private changed(): void {
    for (const watcher of [...this.watchers]) {
      watcher();
    }
  }
}

export interface RealtimeOptions {
  /** How long a pull waits for a reply before it answers no frame (1 s, as the native side;
   *  tests pass less). */
  readonly pollMs?: number;
}

/** One family's registry and the commands every family has: open (through the family's own
 *  checks), the pull, close, and the commands that only record what they were sent. */
export class RealtimeRegistry {
  /** Every session opened, in order, removed ones included. */
  readonly opened: RealtimeSession[] = [];
  /** What a close answers in place of null, for tests of a failed close. */
  closeFailure: Answer | undefined;
  protected readonly pollMs: number;
  private readonly sessions = new Map<string, RealtimeSession>();
  private readonly recorders = new Map<string, Behaviour>();

  constructor(
    protected readonly double: NativeDouble,
    protected readonly signIn: SignInModel,
    readonly family: Family,
    options: RealtimeOptions = {},
  ) {
    this.pollMs = options.pollMs ?? 1000;
    // A sign-in change marks every session of the old epoch stale and drops it, as the native
    // side purges them after each rotation.
    signIn.onEpochChange(() => {
      for (const [key, session] of [...this.sessions]) {
        if (!signIn.isCurrent(session.key.authEpoch)) {
          session.markStale();
          this.sessions.delete(key);
        }
      }
    });
    double.on(`${family}_close`, (call) => this.close(call));
  }

  /** The session opened `index`-th (0 the first), once it is there (with a hang guard). */
  async session(index = 0, deadlineMs = 20_000): Promise<RealtimeSession> {
    await waitUntil(
      () => this.opened.length > index,
      () => `${this.opened.length} ${this.family} sessions were opened`,
      deadlineMs,
    );
    return this.opened[index]!;
  }

  /** How many sessions are registered now. */
  get registered(): number {
    return this.sessions.size;
  }

  /** The request records of the calls of `command` so far. */
  requests(command: string): unknown[] {
    return this.double
      .callsOf(command)
      .map((call) => (call.args as { request?: unknown } | undefined)?.request);
  }

  /** Answers the recording command `command` with `answer` from now on (null by default). */
  script(command: string, answer: Answer): this {
    this.recorders.set(command, () => answer);
    return this;
  }

  /** Holds the recording command `command` after its checks until the test releases it. */
  hold(command: string): Hold {
    const hold = new Hold();
    this.recorders.set(command, hold.behaviour);
    return hold;
  }

  // ---- for the family models ----

  /** Registers a session for an open whose record passed the family's checks, in the native
   *  order: the epoch, the sign-in (`signedInFirst` swaps the two), then the registry. */
  protected register(
    request: Readonly<Record<string, unknown>>,
    signedInFirst: boolean,
    ready: boolean,
    bound?: DeliveryBound,
  ): Answer {
    const key = { requestId: request.requestId as string, authEpoch: request.authEpoch as number };
    const checks: Array<() => string | undefined> = [
      () => (this.signIn.isCurrent(key.authEpoch) ? undefined : `${this.family}_stale`),
      () => (this.signIn.signedIn ? undefined : `${this.family}_not_authenticated`),
    ];
    for (const check of signedInFirst ? checks.reverse() : checks) {
      const code = check();
      if (code !== undefined) {
        return reject(code);
      }
    }
    if (this.sessions.size >= MAX_SESSIONS || this.sessions.has(keyText(key))) {
      return reject(`${this.family}_rejected`);
    }
    const session = new RealtimeSession(this.family, key, request, ready, bound);
    this.sessions.set(keyText(key), session);
    this.opened.push(session);
    return value(echo(key));
  }

  /** The session a command names with its `Key`, or what the native lookup answers: the key's
   *  refusal, closed when no session is registered, and the closing code of a closed one. */
  protected find(record: Readonly<Record<string, unknown>>): RealtimeSession | Answer {
    const key = this.keyOf(record);
    if (isAnswer(key)) {
      return key;
    }
    const session = this.sessions.get(keyText(key));
    if (session === undefined) {
      return reject(`${this.family}_closed`);
    }
    const closing = session.closingCode();
    return closing === undefined ? session : reject(closing);
  }

  // The key of a command: rejected when malformed, stale when of another epoch.
  private keyOf(record: Readonly<Record<string, unknown>>): SessionKey | Answer {
    const { requestId, authEpoch } = record;
    if (authEpoch === 0 || typeof requestId !== "string" || !CANONICAL_UUID.test(requestId)) {
      return reject(`${this.family}_rejected`);
    }
    if (typeof authEpoch !== "number" || !this.signIn.isCurrent(authEpoch)) {
      return reject(`${this.family}_stale`);
    }
    return { requestId, authEpoch };
  }

  /** A command whose request is `Key` and `fields`: its record and session, or its refusal
   *  ("rejected" when `valid` refuses the record, then the lookup's). */
  protected sessionOf(
    call: CallRecord,
    fields: RecordFields = [],
    valid: (record: Readonly<Record<string, unknown>>) => boolean = () => true,
  ): { session: RealtimeSession; record: Record<string, unknown> } | Answer {
    const record = readRequestRecord(call, [["requestId", "text"], ["authEpoch", "u32"], ...fields]);
    if (isAnswer(record)) {
      return record;
    }
    if (!valid(record)) {
      return reject(`${this.family}_rejected`);
    }
    const session = this.find(record);
    return isAnswer(session) ? session : { session, record };
  }

  /** The pull: the next queued reply, or the ending once the queue is empty, or no frame after
   *  the poll time; a close or a sign-in change ends a waiting pull with its closing code. */
  protected async pull(call: CallRecord): Promise<Answer> {
    const found = this.sessionOf(call);
    if (isAnswer(found)) {
      return found;
    }
    const { session } = found;
    const empty = { ...echo(session.key), frame: null };
    return session.waitFor(
      () => {
        const closing = session.closingCode();
        return closing !== undefined ? reject(closing) : session.take();
      },
      { ms: this.pollMs, answer: () => value(empty) },
    );
  }

  /** A command that only records what it was sent: null, or what the test scripted or holds. */
  protected recorded(command: string, call: CallRecord): Answer | Promise<Answer> {
    return (this.recorders.get(command) ?? (() => value(null)))(call);
  }

  private close(call: CallRecord): Answer {
    const record = readRequestRecord(call, [
      ["requestId", "text"],
      ["authEpoch", "u32"],
    ]);
    if (isAnswer(record)) {
      return record;
    }
    if (this.closeFailure !== undefined) {
      return this.closeFailure;
    }
    const key = this.keyOf(record);
    if (isAnswer(key)) {
      return key;
    }
    const session = this.sessions.get(keyText(key));
    this.sessions.delete(keyText(key));
    session?.close();
    // A key that is not registered closes too: the page sends a second close at its end.
    return value(null);
  }
}
