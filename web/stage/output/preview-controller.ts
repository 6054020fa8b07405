// The device preview panel's controller: the local preview of the producer's pictures, and the
// device output flow (a local stream started on the connected device, its status polled, the
// producer restarted in the device's format once the stream is live, the device audio lane, the
// producer report). Every change is published as a new frozen state; nothing it does throws.
import type { Invoke } from "../../clients/bridge";
import type { DeviceClient } from "../../clients/device/commands";
import { deviceCodeOf, type DeviceCode } from "../../clients/device/codes";
import type { DeviceAudioLane } from "../../clients/device/audio-lane";
import { liveFormat } from "../../clients/device/output-format";
import type { TessaryLocalStatus } from "../../clients/device/snapshots";
import type { OutputPort, ProducerDiagnostic, ProducerSnapshot } from "./output-producer";

export const PREVIEW_RATES = [20, 25, 30] as const;
export type PreviewRate = (typeof PREVIEW_RATES)[number];
export const DEFAULT_PREVIEW_RATE: PreviewRate = 25;
/** How often the device's local status is read while connected. */
export const STATUS_POLL_MS = 250;
/** How often the producer's snapshot and diagnostic are read (and the report sent). */
export const REFRESH_MS = 500;

export interface PreviewPanelState {
  readonly fps: PreviewRate;
  readonly previewing: boolean;
  /** The preview drew a picture: its canvas is shown. */
  readonly framed: boolean;
  readonly startFailed: boolean;
  /** The stream started on the device, until it ends or is disconnected. */
  readonly connectionId: string | null;
  /** A connect or disconnect runs. */
  readonly busy: boolean;
  readonly disconnectFailed: boolean;
  /** The device's last local status of the current connection. */
  readonly local: TessaryLocalStatus | null;
  /** The code the device output last failed or ended with. */
  readonly error: DeviceCode | null;
  readonly snapshot: ProducerSnapshot | null;
  readonly diagnostic: ProducerDiagnostic | null;
  /** The native receipt of the last producer report of the current connection. */
  readonly receipt: number | null;
  readonly confirming: boolean;
}

export const INITIAL_PREVIEW_STATE: PreviewPanelState = Object.freeze({
  fps: DEFAULT_PREVIEW_RATE,
  previewing: false,
  framed: false,
  startFailed: false,
  connectionId: null,
  busy: false,
  disconnectFailed: false,
  local: null,
  error: null,
  snapshot: null,
  diagnostic: null,
  receipt: null,
  confirming: false,
});

export interface PreviewControllerOptions {
  readonly client: DeviceClient;
  readonly lane: DeviceAudioLane;
  /** The bridge the lane sends through. */
  readonly invoke: Invoke;
  /** Draws a preview picture unless `current` says its run is over by then. */
  readonly draw: (jpeg: Uint8Array, current: () => boolean) => Promise<void>;
  readonly publish: (state: PreviewPanelState) => void;
}

const ignore = () => undefined;

export class PreviewController {
  private current = INITIAL_PREVIEW_STATE;
  private port: OutputPort | null = null;
  private testConfirmation = false;
  private disposed = false;
  /** Raised by every preview start and stop: a picture of an older run is not drawn. */
  private previewRun = 0;
  /** Raised whenever the connection changes: an answer for an older one is dropped. */
  private link = 0;
  private polling = false;
  private reporting = false;
  /** The stream went live and its producer and lane were started. */
  private live = false;
  /** A disconnect was asked for: the stream does not go live again, even if it failed. */
  private leaving = false;
  private closeLane: (() => void) | null = null;

  constructor(private readonly options: PreviewControllerOptions) {}

  get state(): PreviewPanelState {
    return this.current;
  }

  /** Whether the runtime reports the test confirmation (and so takes producer reports). */
  setTestConfirmation(enabled: boolean): void {
    this.testConfirmation = enabled;
  }

  /** The stage's port, or null: a port that goes takes the preview and the device output with
   *  it. */
  setPort(port: OutputPort | null): void {
    if (port === this.port) {
      return;
    }
    this.teardown();
    this.port = port;
    this.set({ ...INITIAL_PREVIEW_STATE, fps: this.current.fps });
    this.refresh();
  }

  setFps(fps: number): void {
    const rate = PREVIEW_RATES.find((option) => option === fps);
    if (rate === undefined || this.current.previewing || this.current.connectionId !== null) {
      return;
    }
    this.set({ fps: rate });
  }

  /** Whether the preview button can be pressed now. */
  canPreview(): boolean {
    const phase = this.current.snapshot?.phase;
    return (
      this.port !== null &&
      this.current.connectionId === null &&
      !this.current.busy &&
      phase !== "failed" &&
      phase !== "closed"
    );
  }

  togglePreview(): void {
    if (this.current.previewing) {
      this.stopPreview();
      this.refresh();
      return;
    }
    const port = this.port;
    if (port === null || !this.canPreview()) {
      return;
    }
    const run = ++this.previewRun;
    const current = () => !this.disposed && run === this.previewRun;
    try {
      port.start(this.current.fps, (frame) => {
        if (!current()) {
          return;
        }
        if (!this.current.framed) {
          this.set({ framed: true });
        }
        void this.options.draw(frame.jpeg, current).catch(ignore);
      });
    } catch {
      this.set({ startFailed: true });
      return;
    }
    this.set({ previewing: true, startFailed: false });
    this.refresh();
  }

  async connect(avatarName: string): Promise<void> {
    if (this.disposed || this.current.connectionId !== null || this.current.busy) {
      return;
    }
    this.stopPreview();
    const link = ++this.link;
    this.set({ busy: true, error: null, disconnectFailed: false, local: null, receipt: null });
    try {
      const connectionId = await this.options.client.startLocal(avatarName, this.current.fps);
      if (this.disposed || link !== this.link) {
        // The panel or its port went meanwhile: the stream must not outlive them.
        this.options.client.disconnect(connectionId).catch(ignore);
        return;
      }
      this.live = false;
      this.leaving = false;
      this.set({ busy: false, connectionId });
      void this.poll();
    } catch (failure) {
      if (link === this.link) {
        this.set({ busy: false, error: deviceCodeOf(failure) });
      }
    }
  }

  async disconnect(): Promise<void> {
    const { connectionId } = this.current;
    if (this.disposed || connectionId === null || this.current.busy) {
      return;
    }
    const link = this.link;
    this.leaving = true;
    this.stopDeviceOutput();
    this.set({ busy: true, disconnectFailed: false });
    try {
      await this.options.client.disconnect(connectionId);
      if (link === this.link) {
        this.link += 1;
        this.set({ busy: false, connectionId: null, local: null, receipt: null, confirming: false });
      }
    } catch {
      if (link === this.link) {
        this.set({ busy: false, disconnectFailed: true });
      }
    }
  }

  /** Reads the device's local status once, unless a read still runs. */
  async poll(): Promise<void> {
    const { connectionId } = this.current;
    if (this.disposed || connectionId === null || this.polling || this.current.busy) {
      return;
    }
    this.polling = true;
    const link = this.link;
    try {
      const status = await this.options.client.localStatus();
      if (link !== this.link || this.current.busy) {
        return;
      }
      if (status.connectionId !== connectionId || status.phase === "closed" || status.problem !== null) {
        this.endOutput(status.problem);
        return;
      }
      this.set({ local: status, confirming: this.current.confirming && status.phase === "consent" });
      if (status.phase === "live" && !this.live && !this.leaving) {
        this.goLive(connectionId, status);
      }
    } catch (failure) {
      if (link === this.link && !this.current.busy) {
        this.endOutput(deviceCodeOf(failure));
      }
    } finally {
      this.polling = false;
    }
  }

  /** Reads the producer's snapshot and diagnostic; on a live stream with the test confirmation,
   *  hands the diagnostic to the native side as the producer report, one at a time. */
  refresh(): void {
    const port = this.port;
    if (this.disposed || port === null) {
      return;
    }
    const snapshot = port.snapshot();
    const diagnostic = port.diagnostic();
    const previewing = this.current.previewing && snapshot.phase === "running";
    this.set({ snapshot, diagnostic, previewing });
    const { connectionId, local } = this.current;
    if (
      this.testConfirmation &&
      this.live &&
      connectionId !== null &&
      local?.phase === "live" &&
      !this.reporting
    ) {
      void this.report(connectionId, local.ticket, diagnostic);
    }
  }

  /** Confirms the test connection while the device asks for consent. */
  async confirmTest(): Promise<void> {
    const { connectionId, local } = this.current;
    if (!this.testConfirmation || connectionId === null || local?.phase !== "consent" || this.current.confirming) {
      return;
    }
    const link = this.link;
    this.set({ confirming: true });
    try {
      await this.options.client.confirmTest(connectionId, local.ticket);
    } catch (failure) {
      if (link === this.link) {
        this.set({ confirming: false, error: deviceCodeOf(failure) });
      }
    }
  }

  /** The panel is gone: polling, the producer and the lane stop and the device is disconnected,
   *  whatever fails. */
  dispose(): void {
    if (this.disposed) {
      return;
    }
    this.teardown();
    this.disposed = true;
  }

  private async report(connectionId: string, ticket: number, diagnostic: ProducerDiagnostic): Promise<void> {
    this.reporting = true;
    const link = this.link;
    try {
      const receipt = await this.options.client.producerReport(connectionId, ticket, { ...diagnostic });
      if (link === this.link && !this.disposed) {
        this.set({ receipt });
      }
    } catch {
      // A report the native side did not take changes nothing on the page; the next one follows.
    } finally {
      this.reporting = false;
    }
  }

  private goLive(connectionId: string, status: TessaryLocalStatus): void {
    this.live = true;
    try {
      this.closeLane = this.options.lane.open(this.options.invoke, connectionId);
    } catch (failure) {
      this.endOutput(deviceCodeOf(failure));
      return;
    }
    const port = this.port;
    const { client } = this.options;
    try {
      if (port === null) {
        throw new Error("no port");
      }
      port.startFormat(liveFormat(status), (frame) => client.sendJpeg(connectionId, frame.jpeg));
    } catch {
      this.set({ startFailed: true });
    }
    this.refresh();
  }

  private stopPreview(): void {
    if (this.current.previewing) {
      this.previewRun += 1;
      this.stopPort();
      this.set({ previewing: false });
    }
  }

  private stopPort(): void {
    try {
      this.port?.stop();
    } catch {
      // A producer that cannot stop has nothing running to stop.
    }
  }

  /** Stops the device's producer and lane, leaving the connection as it is. */
  private stopDeviceOutput(): void {
    if (this.live) {
      this.live = false;
      this.stopPort();
    }
    this.closeLane?.();
    this.closeLane = null;
  }

  /** The stream ended on the device's side: output stopped, connection forgotten. */
  private endOutput(code: DeviceCode | null): void {
    this.stopDeviceOutput();
    this.link += 1;
    this.set({ connectionId: null, local: null, confirming: false, error: code });
    this.refresh();
  }

  private teardown(): void {
    this.stopPreview();
    this.stopDeviceOutput();
    const { connectionId } = this.current;
    this.link += 1;
    if (connectionId !== null) {
      this.options.client.disconnect(connectionId).catch(ignore);
    }
  }

  private set(changes: Partial<PreviewPanelState>): void {
    if (this.disposed) {
      return;
    }
    this.current = Object.freeze({ ...this.current, ...changes });
    this.options.publish(this.current);
  }
}
