// The USB panel's controller: one scan, connect or disconnect at a time, a status poll that never
// overlaps itself nor overwrites an operation that started after it, and a disposal that leaves no
// connection behind. Every change is published as a new frozen state.
import { deviceCodeOf, type DeviceCode } from "../../clients/device/codes";
import { isUsbConnected, type TessaryUsbStatus } from "../../clients/device/snapshots";
import type { TessaryUsbPort } from "./ports";

export interface UsbPanelState {
  /** The last status read, or null before the first. */
  readonly snapshot: TessaryUsbStatus | null;
  readonly busy: boolean;
  /** The code of the last failure, cleared by the next operation or successful poll. */
  readonly error: DeviceCode | null;
}

export const INITIAL_USB_PANEL_STATE: UsbPanelState = Object.freeze({
  snapshot: null,
  busy: false,
  error: null,
});

const ignore = () => undefined;

export class TessaryUsbPanelController {
  private current = INITIAL_USB_PANEL_STATE;
  private disposed = false;
  private polling = false;
  // Advanced by every operation and by disposal: a result is taken only while its count is still
  // the current one.
  private operation = 0;

  constructor(
    private readonly port: TessaryUsbPort,
    private readonly publish: (state: UsbPanelState) => void,
  ) {}

  get state(): UsbPanelState {
    return this.current;
  }

  scan(): Promise<void> {
    return this.operate(() => this.port.scan(), false);
  }

  connect(candidateId: string): Promise<void> {
    return this.operate(() => this.port.connect(candidateId), true);
  }

  disconnect(): Promise<void> {
    const connectionId = this.current.snapshot?.connectionId ?? null;
    if (connectionId === null) {
      return Promise.resolve();
    }
    return this.operate(() => this.port.disconnect(connectionId), false);
  }

  async poll(): Promise<void> {
    if (this.disposed || this.current.busy || this.polling) {
      return;
    }
    this.polling = true;
    const operation = this.operation;
    try {
      const snapshot = await this.port.status();
      if (this.takes(operation)) {
        this.set({ snapshot, error: null });
      }
    } catch (failure) {
      if (this.takes(operation)) {
        this.set({ error: deviceCodeOf(failure) });
      }
    } finally {
      this.polling = false;
    }
  }

  dispose(): void {
    if (this.disposed) {
      return;
    }
    this.disposed = true;
    this.operation += 1;
    this.disconnectQuietly(this.current.snapshot);
  }

  private async operate(run: () => Promise<TessaryUsbStatus>, connecting: boolean): Promise<void> {
    if (this.disposed || this.current.busy) {
      return;
    }
    const operation = ++this.operation;
    this.set({ busy: true, error: null });
    let outcome: Partial<UsbPanelState>;
    try {
      const snapshot = await run();
      if (this.disposed) {
        // The panel is gone: a connection it made must not outlive it.
        if (connecting) {
          this.disconnectQuietly(snapshot);
        }
        return;
      }
      outcome = { snapshot };
    } catch (failure) {
      outcome = { error: deviceCodeOf(failure) };
    }
    if (this.takes(operation)) {
      this.set({ ...outcome, busy: false });
    }
  }

  private takes(operation: number): boolean {
    return !this.disposed && operation === this.operation;
  }

  private disconnectQuietly(snapshot: TessaryUsbStatus | null): void {
    if (snapshot?.connectionId != null && isUsbConnected(snapshot)) {
      this.port.disconnect(snapshot.connectionId).catch(ignore);
    }
  }

  private set(changes: Partial<UsbPanelState>): void {
    this.current = Object.freeze({ ...this.current, ...changes });
    this.publish(this.current);
  }
}
