// The pairing panel's controller. Its operations run one after another on one promise chain, and a
// pairing view is always closed before the next is opened: views that were shown, and views that
// arrived for a request overtaken meanwhile, wait in a to-close set until their close is
// confirmed. A counter, advanced by every operation, keeps a late answer from overwriting a newer
// one. Every change is published as a new frozen state.
import {
  pairingCodeOf,
  pairingError,
  type PairingCode,
  type TessaryPairingSnapshot,
} from "./pairing-snapshot";
import type { TessaryPairingPort } from "./ports";

/** What the panel shows a failure as: a pairing code, or a view not confirmed closed. */
export type PairingPanelError = PairingCode | "tessary_pairing_cleanup_unconfirmed";

export interface PairingPanelState {
  readonly view: TessaryPairingSnapshot | null;
  readonly busy: boolean;
  readonly error: PairingPanelError | null;
}

export const INITIAL_PAIRING_STATE: PairingPanelState = Object.freeze({
  view: null,
  busy: false,
  error: null,
});

const ignore = () => undefined;

export class TessaryPairingController {
  private current = INITIAL_PAIRING_STATE;
  private target: string | null = null;
  private readonly toClose = new Set<string>();
  private disposed = false;
  private polling = false;
  private operation = 0;
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly port: TessaryPairingPort,
    private readonly publish: (state: PairingPanelState) => void,
  ) {}

  get state(): PairingPanelState {
    return this.current;
  }

  /** Shows the pairing view of `connectionId`, or none. Resolves once its step on the chain
   *  ended. */
  show(connectionId: string | null): Promise<void> {
    return this.showTarget(connectionId, false);
  }

  /** Opens a fresh view of the same connection, closing the one shown. */
  retry(): Promise<void> {
    return this.showTarget(this.target, true);
  }

  start(): Promise<void> {
    const view = this.current.view;
    return view?.canPair === true ? this.act(view, (id) => this.port.start(id)) : Promise.resolve();
  }

  confirm(): Promise<void> {
    const view = this.current.view;
    return view?.confirmEnabled === true
      ? this.act(view, (id) => this.port.confirm(id))
      : Promise.resolve();
  }

  async poll(): Promise<void> {
    const view = this.current.view;
    if (this.disposed || this.current.busy || this.polling || view === null || this.target === null) {
      return;
    }
    this.polling = true;
    const operation = this.operation;
    try {
      const reply = replyFor(view, await this.port.status(view.viewId));
      if (this.takes(operation)) {
        this.set({ view: reply, error: null });
      }
    } catch (failure) {
      if (this.takes(operation)) {
        this.set({ error: pairingCodeOf(failure) });
      }
    } finally {
      this.polling = false;
    }
  }

  /** Ends the controller: nothing is published after this, and the views it opened are closed on
   *  the chain (their failures ignored). */
  dispose(): Promise<void> {
    if (this.disposed) {
      return this.chain;
    }
    this.retireView();
    this.disposed = true;
    this.operation += 1;
    this.target = null;
    return this.enqueue(async () => {
      for (const viewId of [...this.toClose]) {
        await this.closeView(viewId).catch(ignore);
      }
    });
  }

  private showTarget(connectionId: string | null, force: boolean): Promise<void> {
    if (this.disposed || (connectionId === this.target && !force)) {
      return Promise.resolve();
    }
    this.retireView();
    this.target = connectionId;
    const operation = ++this.operation;
    this.set({ error: null, busy: connectionId !== null });
    return this.enqueue(async () => {
      let outcome: Partial<PairingPanelState> = {};
      try {
        if (!(await this.closePending())) {
          outcome = { error: "tessary_pairing_cleanup_unconfirmed" };
        } else if (this.takes(operation) && this.target !== null) {
          const opened = await this.port.open(this.target);
          if (this.takes(operation)) {
            outcome = { view: opened };
          } else {
            // Overtaken while it opened: the view is not wanted any more.
            this.toClose.add(opened.viewId);
            await this.closePending();
          }
        }
      } catch (failure) {
        outcome = { error: pairingCodeOf(failure) };
      }
      if (this.takes(operation)) {
        this.set({ ...outcome, busy: false });
      }
    });
  }

  private act(
    view: TessaryPairingSnapshot,
    send: (viewId: string) => Promise<TessaryPairingSnapshot>,
  ): Promise<void> {
    if (this.disposed || this.current.busy) {
      return Promise.resolve();
    }
    const operation = ++this.operation;
    this.set({ busy: true, error: null });
    return this.enqueue(async () => {
      let outcome: Partial<PairingPanelState>;
      try {
        const reply = replyFor(view, await send(view.viewId));
        outcome = this.current.view === view ? { view: reply } : {};
      } catch (failure) {
        outcome = { error: pairingCodeOf(failure) };
      }
      if (this.takes(operation)) {
        this.set({ ...outcome, busy: false });
      }
    });
  }

  /** Closes every view waiting to be closed, in order; false at the first close that failed with
   *  anything but a stale view (that view and the ones after it stay in the set). */
  private async closePending(): Promise<boolean> {
    for (const viewId of [...this.toClose]) {
      try {
        await this.closeView(viewId);
      } catch {
        return false;
      }
    }
    return true;
  }

  /** Closes one view; a view the native side no longer knows counts as closed. */
  private async closeView(viewId: string): Promise<void> {
    try {
      await this.port.close(viewId);
    } catch (failure) {
      if (pairingCodeOf(failure) !== "tessary_pairing_stale_view") {
        throw failure;
      }
    }
    this.toClose.delete(viewId);
  }

  /** The view shown now leaves the panel and waits to be closed. */
  private retireView(): void {
    const view = this.current.view;
    if (view !== null) {
      this.toClose.add(view.viewId);
      this.current = Object.freeze({ ...this.current, view: null });
    }
  }

  private enqueue(step: () => Promise<void>): Promise<void> {
    this.chain = this.chain.then(step).catch(ignore);
    return this.chain;
  }

  /** Whether a result of `operation` may still be taken: nothing started since (a view shown
   *  then is still the one shown). */
  private takes(operation: number): boolean {
    return !this.disposed && operation === this.operation;
  }

  private set(changes: Partial<PairingPanelState>): void {
    this.current = Object.freeze({ ...this.current, ...changes });
    this.publish(this.current);
  }
}

/** A reply about another view than the one asked about is a stale view. */
function replyFor(
  view: TessaryPairingSnapshot,
  reply: TessaryPairingSnapshot,
): TessaryPairingSnapshot {
  if (reply.viewId !== view.viewId) {
    throw pairingError("tessary_pairing_stale_view");
  }
  return reply;
}
