// The main shell mount's output switch: a double whose state the browser tests set, which keeps
// what the shell bound and counts whatever would move the output.
import type { OutputModeState } from "../../clients/avatar/output-mode-switch";
import type { ShellOutputSwitch } from "../../shell/output-switch";

export interface OutputSwitchRecord {
  /** Whether a conversation and a desktop renderer are bound now. */
  readonly conversationBound: boolean;
  readonly desktopBound: boolean;
  /** Calls of `enter` and `leave`, which no control of the shell may make. */
  readonly moves: number;
  readonly disposed: boolean;
}

export class OutputSwitchDouble implements ShellOutputSwitch {
  private state: OutputModeState = Object.freeze({ mode: "desktop", phase: "ready", error: null });
  private readonly listeners = new Set<(state: OutputModeState) => void>();
  private conversation: unknown = null;
  private desktop: unknown = null;
  private generation = 0;
  moves = 0;
  disposed = false;

  snapshot = () => this.state;

  subscribe = (listener: (state: OutputModeState) => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  get desktopGeneration(): number {
    return this.generation;
  }

  bindConversation = (closer: () => unknown) => this.bind("conversation", closer);
  bindDesktop = (closer: () => unknown) => this.bind("desktop", closer);

  enter = () => {
    this.moves += 1;
    return Promise.reject(new Error("avatar_output_not_ready"));
  };

  leave = () => {
    this.moves += 1;
    return Promise.resolve();
  };

  dispose = async () => {
    this.disposed = true;
  };

  /** Publishes `state`; a return to the desktop counts a new desktop generation. */
  publish(state: OutputModeState): void {
    if (state.mode === "desktop" && this.state.mode !== "desktop") {
      this.generation += 1;
    }
    this.state = Object.freeze({ ...state });
    for (const listener of [...this.listeners]) {
      listener(this.state);
    }
  }

  record(): OutputSwitchRecord {
    return {
      conversationBound: this.conversation !== null,
      desktopBound: this.desktop !== null,
      moves: this.moves,
      disposed: this.disposed,
    };
  }

  private bind(which: "conversation" | "desktop", closer: () => unknown): () => void {
    this[which] = closer;
    return () => {
      if (this[which] === closer) {
        this[which] = null;
      }
    };
  }
}
