// The handle through which other panels of the signed-in window stop, restart or re-apply the
// conversation: the conversation panel binds its handlers, the others call through it.
import { codeError } from "../clients/errors";
import { CLEANUP_UNCONFIRMED } from "./configuration-applier";

/** Applies a saved configuration: the model and the revision the new conversation must report. */
export type ApplyConfiguration = (modelId: string, revision: number) => Promise<boolean>;
export type RestartConversation = () => Promise<boolean>;
export type StopConversation = () => Promise<void>;

export interface ConversationApplication {
  /** Binds the panel's handlers; the unbind clears them only while `apply` is still the bound
   *  one. */
  bind(apply: ApplyConfiguration, restart: RestartConversation, stop: StopConversation): () => void;
  /** The bound handler's answer, or false without one. */
  apply(modelId: string, revision: number): Promise<boolean>;
  /** The bound handler's answer, or false without one. */
  restart(): Promise<boolean>;
  /** The bound stop, or an at once resolved promise without one. */
  stopForMemoryWipe(): Promise<void>;
  /** The bound stop, or a rejection with "direct_cleanup_unconfirmed" without one. */
  stopForUpdate(): Promise<void>;
  /** The bound stop, or an at once resolved promise without one: with no panel there is no
   *  conversation to end before the sign-in goes. */
  stopForSignOut(): Promise<void>;
}

/** A new handle with nothing bound. The main window makes one per signed-in identity; the
 *  developer window makes its own. */
export function createConversationApplication(): ConversationApplication {
  let bound: {
    readonly apply: ApplyConfiguration;
    readonly restart: RestartConversation;
    readonly stop: StopConversation;
  } | null = null;
  return {
    bind(apply, restart, stop) {
      bound = { apply, restart, stop };
      return () => {
        // A panel that was replaced must not clear its successor's handlers.
        if (bound?.apply === apply) {
          bound = null;
        }
      };
    },
    apply: (modelId, revision) => (bound === null ? Promise.resolve(false) : bound.apply(modelId, revision)),
    restart: () => (bound === null ? Promise.resolve(false) : bound.restart()),
    stopForMemoryWipe: () => (bound === null ? Promise.resolve() : bound.stop()),
    stopForUpdate: () =>
      // Without a panel nobody can confirm that a conversation is closed.
      bound === null ? Promise.reject(codeError(CLEANUP_UNCONFIRMED)) : bound.stop(),
    stopForSignOut: () => (bound === null ? Promise.resolve() : bound.stop()),
  };
}
