// The settings card through which the user connects the companion display over USB: scan, choose
// a device, connect, disconnect, and, when the device asks for it, the pairing panel. It polls the
// link's status at once and every 500 ms for as long as it has a port.
import { useEffect, useId, useRef, useState } from "react";
import { isUsbConnected } from "../../clients/device/snapshots";
import { SECONDARY_BUTTON } from "../../clients/ui/secondary-button";
import { OPTION_LIGHT, SELECT_LIGHT } from "../../clients/ui/select";
import { SpotlightCard } from "../../clients/ui/SpotlightCard";
import { PAGE_CLOCK, POLL_MS, type PollClock } from "./poll-clock";
import type { TessaryPairingPort, TessaryUsbPort } from "./ports";
import { TessaryPairingPanel } from "./TessaryPairingPanel";
import { USB_PANEL_TEXTS, usbProblem, usbStatusLine } from "./texts";
import {
  INITIAL_USB_PANEL_STATE,
  TessaryUsbPanelController,
  type UsbPanelState,
} from "./usb-panel-controller";

export interface TessaryUsbPanelProps {
  /** The USB port of the signed-in identity, or null while nobody is signed in. */
  readonly usbPort: TessaryUsbPort | null;
  readonly pairingPort: TessaryPairingPort | null;
  /** Whether the drawer holding the card is shown; only the pairing view depends on it. */
  readonly visible: boolean;
  /** Told whether a device is connected or an operation runs; false once the card is gone. */
  readonly onActive?: (active: boolean) => void;
  readonly clock?: PollClock;
}

export function TessaryUsbPanel({
  usbPort,
  pairingPort,
  visible,
  onActive,
  clock = PAGE_CLOCK,
}: TessaryUsbPanelProps) {
  const headingId = useId();
  const [state, setState] = useState<UsbPanelState>(INITIAL_USB_PANEL_STATE);
  const controller = useRef<TessaryUsbPanelController | null>(null);
  const [selected, setSelected] = useState("");

  useEffect(() => {
    setState(INITIAL_USB_PANEL_STATE);
    setSelected("");
    if (usbPort === null) {
      return undefined;
    }
    const next = new TessaryUsbPanelController(usbPort, setState);
    controller.current = next;
    void next.poll();
    const stop = clock.every(POLL_MS, () => void next.poll());
    return () => {
      stop();
      next.dispose();
      controller.current = null;
    };
  }, [usbPort, clock]);

  const snapshot = state.snapshot;
  const connected = snapshot !== null && isUsbConnected(snapshot);
  const active = connected || state.busy;

  // The latest callback, so that a new function from the parent is no change of activity.
  const reportActive = useRef(onActive);
  reportActive.current = onActive;
  useEffect(() => {
    reportActive.current?.(active);
  }, [active]);
  useEffect(() => () => reportActive.current?.(false), []);

  const devices = snapshot?.devices ?? [];
  const choice = devices.find((device) => device.id === selected);
  const problem = usbProblem(state);
  const statusLine = usbStatusLine(state);
  const pairingConnection =
    connected && snapshot.deviceId !== null ? snapshot.connectionId : null;

  return (
    <SpotlightCard className="p-6" role="region" aria-labelledby={headingId}>
      <h2 id={headingId} className="text-lg font-semibold">
        {USB_PANEL_TEXTS.title}
      </h2>
      <p className="mt-1 text-sm text-[#201f25]/75">{USB_PANEL_TEXTS.intro}</p>
      {usbPort === null ? (
        <p className="mt-3 text-sm">{USB_PANEL_TEXTS.signInFirst}</p>
      ) : (
        <div className="mt-3 flex flex-col items-start gap-3 text-sm">
          {statusLine !== null ? <p role="status">{statusLine}</p> : null}
          {problem !== null ? <p role="alert">{problem}</p> : null}
          {connected ? (
            <button
              type="button"
              className={SECONDARY_BUTTON}
              disabled={state.busy}
              onClick={() => void controller.current?.disconnect()}
            >
              {USB_PANEL_TEXTS.disconnect}
            </button>
          ) : (
            <>
              <button
                type="button"
                className={SECONDARY_BUTTON}
                disabled={state.busy}
                onClick={() => {
                  setSelected("");
                  void controller.current?.scan();
                }}
              >
                {USB_PANEL_TEXTS.scan}
              </button>
              {devices.length > 0 ? (
                <div className="flex flex-wrap items-center gap-2">
                  <label htmlFor="tessary-device">{USB_PANEL_TEXTS.select}</label>
                  <select
                    id="tessary-device"
                    className={SELECT_LIGHT}
                    value={selected}
                    disabled={state.busy}
                    onChange={(event) => setSelected(event.target.value)}
                  >
                    <option value="" className={OPTION_LIGHT}>
                      {USB_PANEL_TEXTS.choose}
                    </option>
                    {devices.map((device) => (
                      <option
                        key={device.id}
                        value={device.id}
                        disabled={!device.available}
                        className={OPTION_LIGHT}
                      >
                        {device.available ? device.label : device.label + USB_PANEL_TEXTS.taken}
                      </option>
                    ))}
                  </select>
                  <button
                    type="button"
                    className={SECONDARY_BUTTON}
                    disabled={state.busy || choice?.available !== true}
                    onClick={() => {
                      if (choice?.available === true) {
                        void controller.current?.connect(choice.id);
                      }
                    }}
                  >
                    {USB_PANEL_TEXTS.connect}
                  </button>
                </div>
              ) : null}
            </>
          )}
          {snapshot?.phase === "service_incomplete" ? (
            <p>{USB_PANEL_TEXTS.serviceIncomplete}</p>
          ) : null}
          {snapshot?.phase === "pairing_required" ? (
            <>
              <p>{USB_PANEL_TEXTS.pairingRequired}</p>
              <TessaryPairingPanel
                port={pairingPort}
                visible={visible}
                connectionId={pairingConnection}
                clock={clock}
              />
            </>
          ) : null}
        </div>
      )}
    </SpotlightCard>
  );
}
