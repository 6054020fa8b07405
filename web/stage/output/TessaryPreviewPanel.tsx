// The device preview panel of the panel presentation: a 480 × 480 local preview of the stage's
// output pictures, and the button that sends them to the connected USB device instead, with the
// stream's phase, the producer's counters and the connection diagnostics.
import { useEffect, useId, useMemo, useRef, useState } from "react";
import { invoke as bridgeInvoke, type Invoke } from "../../clients/bridge";
import { readRuntimeCapabilities } from "../../clients/capabilities";
import { pageDeviceAudioLane, type DeviceAudioLane } from "../../clients/device/audio-lane";
import { createDeviceClient, type DeviceClient } from "../../clients/device/commands";
import { deviceOutputText } from "../../clients/error-texts";
import { SECONDARY_BUTTON } from "../../clients/ui/secondary-button";
import { OPTION_LIGHT, SELECT_LIGHT } from "../../clients/ui/select";
import type { OutputPort } from "./output-producer";
import {
  INITIAL_PREVIEW_STATE,
  PREVIEW_RATES,
  PreviewController,
  REFRESH_MS,
  STATUS_POLL_MS,
  type PreviewPanelState,
} from "./preview-controller";
import { PREVIEW_TEXTS, countersLine, diagnosticLines, phaseText, receiptLine } from "./preview-texts";

const CANVAS_SIDE = 480;

export interface TessaryPreviewPanelProps {
  /** The stage's output port, or null while it has none. */
  readonly port: OutputPort | null;
  /** Whether the panel is shown; a hidden panel keeps running. */
  readonly visible: boolean;
  /** The model's display name, sent to the device; "角色" when empty. */
  readonly displayName: string;
  /** The bridge and the device clients; the page's own unless a test hands others. */
  readonly invoke?: Invoke;
  readonly client?: DeviceClient;
  readonly lane?: DeviceAudioLane;
}

/** Decodes `jpeg` and draws it at the canvas's origin, unless its run is over by then. */
async function drawJpeg(canvas: HTMLCanvasElement | null, jpeg: Uint8Array, current: () => boolean): Promise<void> {
  const bitmap = await createImageBitmap(new Blob([jpeg as BlobPart], { type: "image/jpeg" }));
  try {
    if (current()) {
      canvas?.getContext("2d")?.drawImage(bitmap, 0, 0);
    }
  } finally {
    bitmap.close();
  }
}

export function TessaryPreviewPanel({
  port,
  visible,
  displayName,
  invoke = bridgeInvoke,
  client: givenClient,
  lane = pageDeviceAudioLane,
}: TessaryPreviewPanelProps) {
  const rateId = useId();
  const canvas = useRef<HTMLCanvasElement>(null);
  const client = useMemo(() => givenClient ?? createDeviceClient(invoke), [givenClient, invoke]);
  const [state, setState] = useState<PreviewPanelState>(INITIAL_PREVIEW_STATE);
  const [controller, setController] = useState<PreviewController | null>(null);
  const [testConfirmation, setTestConfirmation] = useState(false);

  useEffect(() => {
    const next = new PreviewController({
      client,
      lane,
      invoke,
      draw: (jpeg, current) => drawJpeg(canvas.current, jpeg, current),
      publish: setState,
    });
    setController(next);
    let alive = true;
    void readRuntimeCapabilities(invoke).then((capabilities) => {
      if (alive) {
        next.setTestConfirmation(capabilities.tessaryTestConfirmation);
        setTestConfirmation(capabilities.tessaryTestConfirmation);
      }
    });
    const poll = setInterval(() => void next.poll(), STATUS_POLL_MS);
    const refresh = setInterval(() => next.refresh(), REFRESH_MS);
    return () => {
      alive = false;
      clearInterval(poll);
      clearInterval(refresh);
      next.dispose();
      setController(null);
    };
  }, [client, lane, invoke]);

  useEffect(() => {
    controller?.setPort(port);
  }, [controller, port]);

  const connected = state.connectionId !== null;
  const snapshot = state.snapshot;
  const local = state.local;
  const phase = local === null ? null : phaseText(local);
  const name = displayName.trim() === "" ? PREVIEW_TEXTS.defaultName : displayName;

  return (
    <section aria-label={PREVIEW_TEXTS.section} hidden={!visible} className="flex flex-col gap-2 text-sm">
      <h3 className="font-semibold">
        {PREVIEW_TEXTS.heading}
      </h3>
      <p className="text-[#201f25]/75">{PREVIEW_TEXTS.intro}</p>
      <div className="flex items-center gap-2">
        <label htmlFor={rateId}>{PREVIEW_TEXTS.rate}</label>
        <select
          id={rateId}
          className={SELECT_LIGHT}
          value={state.fps}
          disabled={state.previewing || connected}
          onChange={(event) => controller?.setFps(Number(event.target.value))}
        >
          {PREVIEW_RATES.map((rate) => (
            <option key={rate} value={rate} className={OPTION_LIGHT}>
              {`${rate}${PREVIEW_TEXTS.rateUnit}`}
            </option>
          ))}
        </select>
      </div>
      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          className={SECONDARY_BUTTON}
          data-preview="toggle"
          disabled={controller === null || (!state.previewing && !controller.canPreview())}
          onClick={() => controller?.togglePreview()}
        >
          {state.previewing ? PREVIEW_TEXTS.stopPreview : PREVIEW_TEXTS.preview}
        </button>
        <button
          type="button"
          className={SECONDARY_BUTTON}
          data-preview="device"
          disabled={controller === null || state.busy}
          onClick={() => void (connected ? controller?.disconnect() : controller?.connect(name))}
        >
          {connected ? PREVIEW_TEXTS.disconnect : PREVIEW_TEXTS.connect}
        </button>
      </div>
      {state.startFailed ? <p role="alert">{PREVIEW_TEXTS.startFailed}</p> : null}
      {snapshot?.phase === "failed" ? <p role="alert">{PREVIEW_TEXTS.producerFailed}</p> : null}
      {state.disconnectFailed ? <p role="alert">{PREVIEW_TEXTS.disconnectFailed}</p> : null}
      {state.error !== null ? <p role="alert">{deviceOutputText(state.error)}</p> : null}
      <canvas ref={canvas} width={CANVAS_SIDE} height={CANVAS_SIDE} hidden={!state.framed} data-preview="canvas" className="max-w-full" />
      {snapshot !== null ? <p data-preview="counters">{countersLine(snapshot)}</p> : null}
      {phase !== null ? <p role="status" data-preview="phase">{phase}</p> : null}
      {testConfirmation && local?.phase === "consent" ? (
        <button
          type="button"
          className={SECONDARY_BUTTON}
          data-preview="confirm"
          disabled={state.confirming}
          onClick={() => void controller?.confirmTest()}
        >
          {state.confirming ? PREVIEW_TEXTS.confirmingTest : PREVIEW_TEXTS.confirmTest}
        </button>
      ) : null}
      {testConfirmation && connected && local?.phase === "live" ? (
        <p data-preview="receipt">{receiptLine(state.receipt)}</p>
      ) : null}
      <details>
        <summary>{PREVIEW_TEXTS.diagnostics}</summary>
        {diagnosticLines({ status: local, error: state.error, diagnostic: state.diagnostic }).map((line, index) => (
          <p key={index} data-preview="diagnostic">
            {line}
          </p>
        ))}
      </details>
    </section>
  );
}
