// Applies a saved character configuration to the running conversation: the old conversation is
// closed, a new one is built, and the application only succeeds once the new one has connected
// with the requested model and revision on a session of its own. Anything less leaves no
// half-made conversation behind.
import { codeError, failureText } from "../clients/errors";
import type { DirectSessionController } from "./controller/controller";
import { retainer } from "./retainer";

export const APPLY_CANCELLED = "character_config_apply_cancelled";
export const CONNECT_FAILED = "character_config_connect_failed";
export const CLEANUP_UNCONFIRMED = "direct_cleanup_unconfirmed";

/** How long the new conversation has to connect. */
export const APPLY_TIMEOUT_MS = 60_000;

/** What the applier uses of a conversation controller. */
export type AppliedController = Pick<DirectSessionController, "snapshot" | "subscribe" | "dispose">;

interface Pending {
  next: AppliedController | null;
  readonly old: AppliedController | null;
  readonly oldSessionId: string | null;
  readonly modelId: string;
  readonly revision: number;
  readonly epoch: number;
  readonly resolve: (applied: boolean) => void;
  readonly reject: (error: Error) => void;
  readonly timer: ReturnType<typeof setTimeout>;
}

export class ConfigurationApplier {
  readonly #getEpoch: () => number;
  #pending: Pending | null = null;
  #applying = false;
  #ended = false;

  constructor(getEpoch: () => number) {
    this.#getEpoch = getEpoch;
  }

  /** Replaces `old` by what `rebuild` makes; true once the new conversation proved itself, false
   *  when refused (another application runs, or the applier ended). */
  async apply(
    old: AppliedController | null,
    modelId: string,
    revision: number,
    rebuild: () => void,
  ): Promise<boolean> {
    if (this.#applying || this.#ended) {
      return false;
    }
    this.#applying = true;
    try {
      const epoch = this.#getEpoch();
      const oldSessionId = old?.snapshot().sessionId ?? null;
      if (old !== null) {
        await old.dispose().catch(() => {
          throw codeError(CLEANUP_UNCONFIRMED);
        });
      }
      if (this.#ended || this.#getEpoch() !== epoch) {
        throw codeError(APPLY_CANCELLED);
      }
      return await new Promise<boolean>((resolve, reject) => {
        const timer = setTimeout(() => this.#fail(CONNECT_FAILED), APPLY_TIMEOUT_MS);
        this.#pending = { next: null, old, oldSessionId, modelId, revision, epoch, resolve, reject, timer };
        try {
          rebuild();
        } catch {
          this.#fail(CONNECT_FAILED);
        }
      });
    } finally {
      this.#applying = false;
    }
  }

  /** Follows `controller`, the panel's current one, made for `modelId`: while an application is
   *  pending, a controller other than the old one is the new conversation it waits for. Answers
   *  the function that stops following it. */
  observe(controller: AppliedController, modelId: string): () => void {
    const check = (state: ReturnType<AppliedController["snapshot"]>) => {
      const pending = this.#pending;
      if (pending === null || controller === pending.old) {
        return;
      }
      pending.next = controller;
      if (this.#getEpoch() !== pending.epoch) {
        this.#fail(APPLY_CANCELLED);
      } else if (state.phase === "failed") {
        this.#fail(CONNECT_FAILED);
      } else if (state.connected) {
        if (
          modelId !== pending.modelId ||
          state.configurationRevision !== pending.revision ||
          state.sessionId === null ||
          state.sessionId === pending.oldSessionId
        ) {
          this.#fail(CONNECT_FAILED);
        } else {
          this.#pending = null;
          clearTimeout(pending.timer);
          pending.resolve(true);
        }
      }
    };
    const unsubscribe = controller.subscribe(check);
    check(controller.snapshot());
    return unsubscribe;
  }

  /** One more user; the answer releases it (once). The applier is disposed a microtask after its
   *  last user released it, unless it was retained again meanwhile. */
  readonly retain = retainer(() => this.dispose());

  /** Ends the applier; a pending application fails as cancelled. */
  dispose(): void {
    this.#ended = true;
    this.#fail(APPLY_CANCELLED);
  }

  /** Fails the pending application with `code`, after disposing the conversation it made; a
   *  failed dispose turns the code into "direct_cleanup_unconfirmed". */
  #fail(code: string): void {
    const pending = this.#pending;
    if (pending === null) {
      return;
    }
    this.#pending = null;
    clearTimeout(pending.timer);
    const next = pending.next;
    if (next === null) {
      pending.reject(codeError(code));
      return;
    }
    next.dispose().then(
      () => pending.reject(codeError(code)),
      () => pending.reject(codeError(CLEANUP_UNCONFIRMED)),
    );
  }
}

/** Whether `failure` is the unconfirmed release of a conversation. */
export const isCleanupUnconfirmed = (failure: unknown): boolean =>
  failureText(failure) === CLEANUP_UNCONFIRMED;
