// The handle through which other panels of the signed-in window stop, restart or re-apply the
// conversation: the conversation panel binds its handlers, the others call through it.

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
}
