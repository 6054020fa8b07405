// The double of the native side that page tests talk to: the shell's checks first, then the
// behaviour a test scripted for the command. One core, reached in-process by unit tests and through
// request routing by browser tests.
import { commandSpec } from "./catalogue";
import { shellRefusal, type Payload } from "./shell-checks";
import { WindowEvents } from "./window-events";
import { bytes, refuse, reject, value, type Answer } from "./wire";

/** One call as the double received it. */
export interface CallRecord {
  /** 1 for the first call the double received, counting refused calls too. */
  readonly order: number;
  readonly window: string;
  readonly command: string;
  /** The decoded JSON arguments, or undefined when the call carried bytes. */
  readonly args: unknown;
  /** The raw body, or undefined when the call carried JSON. */
  readonly bytes: Uint8Array | undefined;
}

/** What a command does once the shell's checks have passed. */
export type Behaviour = (call: CallRecord) => Answer | Promise<Answer>;

/** The record `runtime_capabilities` answers in this build. */
export interface RuntimeCapabilities {
  schemaVersion: number;
  os: string;
  arch: string;
  build: string;
  auth: string;
  media: string;
  animation: string;
  acceptance: string;
  maxProbeBytes: number;
  updater: string;
  tessaryTestConfirmation: boolean;
  nativeAvatarBackend: boolean;
  characterMemoryDebug: boolean;
  keychainLastClearStatus: number | null;
}

export const DEFAULT_CAPABILITIES: Readonly<RuntimeCapabilities> = {
  schemaVersion: 1,
  os: "linux",
  arch: "x86_64",
  build: "release",
  auth: "native_transport_ready_unverified",
  media: "not_connected",
  animation: "fixture_wiring",
  acceptance: "unverified",
  maxProbeBytes: 65536,
  updater: "available",
  tessaryTestConfirmation: false,
  nativeAvatarBackend: false,
  characterMemoryDebug: false,
  keychainLastClearStatus: null,
};

export const MAX_PROBE_BYTES = 65536;

export interface DoubleOptions {
  /** Members of the capability record that differ in this test. */
  readonly capabilities?: Partial<RuntimeCapabilities>;
}

/** Calls held until the test releases them. */
export class Hold {
  private readonly waiting: Array<{ call: CallRecord; answer: (answer: Answer) => void }> = [];
  private readonly watchers: Array<() => void> = [];

  readonly behaviour: Behaviour = (call) =>
    new Promise<Answer>((resolve) => {
      this.waiting.push({ call, answer: resolve });
      for (const watcher of this.watchers.splice(0)) {
        watcher();
      }
    });

  /** How many calls are held now. */
  get held(): number {
    return this.waiting.length;
  }

  /** The calls held now, oldest first. */
  get calls(): CallRecord[] {
    return this.waiting.map((entry) => entry.call);
  }

  /** Resolves once `count` calls are held at the same time; fails after a generous deadline, so a
   *  call that never comes cannot hang the test. */
  async until(count: number, deadlineMs = 20_000): Promise<void> {
    const limit = Date.now() + deadlineMs;
    while (this.waiting.length < count) {
      const left = limit - Date.now();
      if (left <= 0) {
        throw new Error(
          `native double: ${this.waiting.length} of ${count} calls held at the deadline`,
        );
      }
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left);
        this.watchers.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  /** Answers the oldest held call, with a fixed answer or one made from the call. */
  release(answer: Answer | ((call: CallRecord) => Answer)): void {
    const next = this.waiting.shift();
    if (next === undefined) {
      throw new Error("native double: no call is held");
    }
    next.answer(typeof answer === "function" ? answer(next.call) : answer);
  }

  /** Answers every held call. */
  releaseAll(answer: Answer | ((call: CallRecord) => Answer)): void {
    while (this.waiting.length > 0) {
      this.release(answer);
    }
  }
}

export class NativeDouble {
  /** Every call, in the order received. */
  readonly calls: CallRecord[] = [];
  private readonly behaviours = new Map<string, Behaviour>();
  private readonly problems: string[] = [];
  /** The shell's events between windows; pages receive them once attached. */
  readonly windowEvents: WindowEvents;

  constructor(options: DoubleOptions = {}) {
    this.windowEvents = new WindowEvents(this);
    const capabilities = { ...DEFAULT_CAPABILITIES, ...options.capabilities };
    this.on("runtime_capabilities", () => value(capabilities));
    this.on("probe_bytes", (call) => {
      if (call.bytes === undefined) {
        return reject("probe_requires_bytes");
      }
      return call.bytes.length > MAX_PROBE_BYTES ? reject("probe_too_large") : bytes(call.bytes);
    });
  }

  /** Scripts a command: a fixed answer for every call, or a behaviour. Replaces what was there. */
  on(command: string, behaviour: Behaviour | Answer): this {
    if (commandSpec(command) === undefined) {
      throw new Error(`native double: no command is named ${command}`);
    }
    this.behaviours.set(command, typeof behaviour === "function" ? behaviour : () => behaviour);
    return this;
  }

  /** Holds every call of a command until the test releases it. */
  hold(command: string): Hold {
    const hold = new Hold();
    this.on(command, hold.behaviour);
    return hold;
  }

  callsOf(command: string): CallRecord[] {
    return this.calls.filter((call) => call.command === command);
  }

  /** One call of a window's page: the shell's checks, then the command's behaviour. */
  async handle(window: string, command: string, payload: Payload): Promise<Answer> {
    const call: CallRecord = {
      order: this.calls.length + 1,
      window,
      command,
      args: "json" in payload ? payload.json : undefined,
      bytes: "bytes" in payload ? payload.bytes : undefined,
    };
    this.calls.push(call);
    const refusal = shellRefusal(command, window, payload);
    if (refusal !== undefined) {
      return refuse(refusal);
    }
    const behaviour = this.behaviours.get(command);
    if (behaviour === undefined) {
      return this.problem(`command ${command} was called with no behaviour`);
    }
    let answer: Answer;
    try {
      answer = await behaviour(call);
    } catch (error) {
      return this.problem(`the behaviour of ${command} threw: ${String(error)}`);
    }
    const bytesResult = commandSpec(command)!.bytesResult;
    if (answer.kind === "value" && bytesResult) {
      return this.problem(`${command} answers bytes, but its behaviour answered a JSON value`);
    }
    if (answer.kind === "bytes" && !bytesResult) {
      return this.problem(`${command} answers JSON, but its behaviour answered bytes`);
    }
    return answer;
  }

  /** Throws when a call went wrong on the test's side (no behaviour, a behaviour that threw or
   *  answered the wrong kind), naming the command; the page only saw a refusal. */
  assertClean(): void {
    if (this.problems.length > 0) {
      throw new Error(this.problems.join("\n"));
    }
  }

  /** The problems so far, forgotten: for tests that expect one. */
  takeProblems(): string[] {
    return this.problems.splice(0);
  }

  private problem(text: string): Answer {
    const message = `native double: ${text}`;
    this.problems.push(message);
    return refuse(message);
  }
}
