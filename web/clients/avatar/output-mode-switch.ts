// Moves the character view between the desktop renderer and the device backend. Entering device
// output retires the running conversation and the desktop renderer first, then opens a backend,
// waits until it is ready, installs it in the page's backend slot and has voice sessions played
// natively; leaving undoes all of it and brings the main window back. A failed switch ends in a
// visible failed state with its fixed text, from which `leave` is the way back.
import type { RequestKey } from "../auth/ports";
import { codeError } from "../errors";
import type { BackendPhase } from "../voice-events/native-backend";

export type OutputMode = "desktop" | "none" | "tessary";
export type OutputPhase = "ready" | "switching" | "failed";

export interface OutputModeState {
  readonly mode: OutputMode;
  readonly phase: OutputPhase;
  /** One of the two fixed failure texts, or null. */
  readonly error: string | null;
}

/** What the switch needs of a backend client. */
export interface OutputBackend {
  open(key: RequestKey): Promise<unknown>;
  status(): Promise<{ readonly phase: BackendPhase; readonly error: string | null }>;
  close(): Promise<void>;
}

export interface OutputModeSwitchOptions<Backend extends OutputBackend> {
  /** A new backend client for the current sign-in. */
  readonly createBackend: () => Backend;
  /** Installs the backend in the page's backend slot; answers its remover. */
  readonly install: (backend: Backend) => () => void;
  /** Tells the page service record whether voice sessions are played by the backend. */
  readonly selectNativePlayback: (flag: boolean) => void;
  /** Shows the main window again (`avatar_background_restore`). */
  readonly restoreWindow: () => Promise<unknown>;
  /** A fresh backend key: a new UUID under the current epoch. */
  readonly newKey: () => RequestKey;
  /** Milliseconds of a monotonic clock. */
  readonly clock?: () => number;
  /** Resolves after `ms` milliseconds. */
  readonly wait?: (ms: number) => Promise<void>;
}

/** What a binding's owner gives for closing what it bound; a rejection fails the switch. */
export type Closer = () => unknown;

export const ENTER_FAILED_TEXT =
  "切换未完成。请停止设备输出并返回，确认资源释放后再重试。";
export const LEAVE_FAILED_TEXT =
  "旧会话或渲染资源尚未确认关闭，请重试返回；若持续失败，请重启应用。";

export const READY_POLL_MS = 100;
export const READY_LIMIT_MS = 65_000;

const defaultWait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class OutputModeSwitch<Backend extends OutputBackend = OutputBackend> {
  private state: OutputModeState = Object.freeze({ mode: "desktop", phase: "ready", error: null });
  private readonly listeners = new Set<(state: OutputModeState) => void>();
  private conversation: Closer | null = null;
  private desktop: Closer | null = null;
  // Held from its creation until a close of it succeeded, so that after any failure `leave`
  // still closes it.
  private backend: Backend | null = null;
  private removeFromSlot: (() => void) | null = null;
  // Settles (never fails) when the running switch ends.
  private pending: Promise<void> | null = null;
  private disposed = false;
  private generation = 0;
  private readonly clock: () => number;
  private readonly wait: (ms: number) => Promise<void>;

  constructor(private readonly options: OutputModeSwitchOptions<Backend>) {
    this.clock = options.clock ?? (() => performance.now());
    this.wait = options.wait ?? defaultWait;
  }

  snapshot(): OutputModeState {
    return this.state;
  }

  /** Calls `listener` with every new state; answers the function that stops that. */
  subscribe(listener: (state: OutputModeState) => void): () => void {
    const entry = (state: OutputModeState) => listener(state);
    this.listeners.add(entry);
    return () => {
      this.listeners.delete(entry);
    };
  }

  /** How many times the switch came back to the desktop: the desktop renderer is made anew for
   *  each. */
  get desktopGeneration(): number {
    return this.generation;
  }

  /** Binds the running conversation's closer; the unbind clears it only while it is still this
   *  closer. */
  bindConversation(closer: Closer): () => void {
    this.conversation = closer;
    return () => {
      if (this.conversation === closer) {
        this.conversation = null;
      }
    };
  }

  /** Binds the desktop renderer's closer, as `bindConversation` does. Entering needs one. */
  bindDesktop(closer: Closer): () => void {
    this.desktop = closer;
    return () => {
      if (this.desktop === closer) {
        this.desktop = null;
      }
    };
  }

  /** Switches to device output; answers the backend, which is then installed and ready. */
  enter(): Promise<Backend> {
    if (this.pending !== null) {
      return Promise.reject(codeError("avatar_output_busy"));
    }
    const { mode, phase } = this.state;
    if (mode === "tessary" && phase === "ready" && this.backend !== null) {
      return Promise.resolve(this.backend);
    }
    if (mode !== "desktop" || phase !== "ready" || this.disposed || this.desktop === null) {
      return Promise.reject(codeError("avatar_output_not_ready"));
    }
    return this.track(() => this.enterNow());
  }

  private async enterNow(): Promise<Backend> {
    try {
      this.publish({ mode: "desktop", phase: "switching", error: null });
      await this.closeBound();
      this.publish({ mode: "none", phase: "switching", error: null });
      this.failIfDisposed();
      const backend = this.options.createBackend();
      this.backend = backend;
      await backend.open(this.options.newKey());
      await this.untilReady(backend);
      this.removeFromSlot = this.options.install(backend);
      this.options.selectNativePlayback(true);
      this.publish({ mode: "tessary", phase: "ready", error: null });
      return backend;
    } catch (failure) {
      this.publish({ mode: "none", phase: "failed", error: ENTER_FAILED_TEXT });
      throw failure;
    }
  }

  private async untilReady(backend: Backend): Promise<void> {
    const started = this.clock();
    for (;;) {
      const status = await backend.status();
      this.failIfDisposed();
      if (status.phase === "ready") {
        return;
      }
      if (status.phase === "failed" || status.phase === "closed") {
        throw codeError(status.error ?? "avatar_output_not_ready");
      }
      if (this.clock() - started >= READY_LIMIT_MS) {
        throw codeError("avatar_output_not_ready");
      }
      await this.wait(READY_POLL_MS);
      this.failIfDisposed();
    }
  }

  /** Switches back to the desktop: closes what is bound and the backend, and shows the main
   *  window again. Also the way back from a failed switch. */
  leave(): Promise<void> {
    if (this.pending !== null) {
      return Promise.reject(codeError("avatar_output_busy"));
    }
    const { mode, phase } = this.state;
    if (mode === "desktop" && phase === "ready" && this.backend === null) {
      return Promise.resolve();
    }
    return this.track(() => this.leaveNow());
  }

  private async leaveNow(): Promise<void> {
    try {
      this.publish({ mode: this.state.mode, phase: "switching", error: null });
      await this.closeBound();
      if (this.backend !== null) {
        await this.backend.close();
        this.backend = null;
      }
      this.removeFromSlot?.();
      this.removeFromSlot = null;
      this.options.selectNativePlayback(false);
      if (!this.disposed) {
        await this.options.restoreWindow();
      }
      this.generation += 1;
      this.publish({ mode: "desktop", phase: "ready", error: null });
    } catch (failure) {
      if (!this.disposed) {
        await this.options.restoreWindow().catch(() => undefined);
      }
      this.publish({ mode: "none", phase: "failed", error: LEAVE_FAILED_TEXT });
      throw failure;
    }
  }

  /** Ends the switch for good: from now on listeners are not told; a running switch is waited
   *  for, then device output is left (without bringing the main window back). */
  async dispose(): Promise<void> {
    this.disposed = true;
    await this.pending;
    try {
      await this.leave();
    } finally {
      this.listeners.clear();
    }
  }

  // Runs `start` as the one pending switch. The switch counts as pending before its first step,
  // so that a listener told of that step cannot start another.
  private track<T>(start: () => Promise<T>): Promise<T> {
    let settled = () => {};
    this.pending = new Promise<void>((resolve) => {
      settled = resolve;
    });
    return start().finally(() => {
      this.pending = null;
      settled();
    });
  }

  private async closeBound(): Promise<void> {
    await this.conversation?.();
    await this.desktop?.();
  }

  private failIfDisposed(): void {
    if (this.disposed) {
      throw codeError("avatar_output_stale");
    }
  }

  private publish(state: OutputModeState): void {
    this.state = Object.freeze(state);
    if (this.disposed) {
      return;
    }
    for (const listener of [...this.listeners]) {
      listener(this.state);
    }
  }
}
