// The pairing panel inside the USB card: it keeps a pairing view of the connection open while the
// drawer is shown, shows its phase and, when comparing, the six digits, and offers to start
// pairing, to confirm the digits and to check again.
import { useEffect, useId, useRef, useState } from "react";
import { SECONDARY_BUTTON } from "../../clients/ui/secondary-button";
import {
  INITIAL_PAIRING_STATE,
  TessaryPairingController,
  type PairingPanelState,
} from "./pairing-controller";
import { pairingCodeText } from "./pairing-snapshot";
import { PAGE_CLOCK, POLL_MS, type PollClock } from "./poll-clock";
import type { TessaryPairingPort } from "./ports";
import { PAIRING_PANEL_TEXTS, pairingInactive, pairingStatusLine } from "./texts";

export interface TessaryPairingPanelProps {
  readonly port: TessaryPairingPort | null;
  readonly visible: boolean;
  /** The connection to pair, or null while there is none to pair. */
  readonly connectionId: string | null;
  readonly clock?: PollClock;
}

export function TessaryPairingPanel({
  port,
  visible,
  connectionId,
  clock = PAGE_CLOCK,
}: TessaryPairingPanelProps) {
  const headingId = useId();
  const codeLabelId = useId();
  const [state, setState] = useState<PairingPanelState>(INITIAL_PAIRING_STATE);
  const controller = useRef<TessaryPairingController | null>(null);

  useEffect(() => {
    setState(INITIAL_PAIRING_STATE);
    if (port === null) {
      return undefined;
    }
    const next = new TessaryPairingController(port, setState);
    controller.current = next;
    const stop = clock.every(POLL_MS, () => void next.poll());
    return () => {
      stop();
      void next.dispose();
      controller.current = null;
    };
  }, [port, clock]);

  // After the controller's effect, so that a new port's controller is asked at once.
  useEffect(() => {
    void controller.current?.show(visible ? connectionId : null);
  }, [port, clock, visible, connectionId]);

  if (!visible || port === null || connectionId === null) {
    return null;
  }
  const { view, busy, error } = state;
  const code = view?.phase === "compare" && view.code !== null ? pairingCodeText(view.code) : null;
  // The buttons the state offers, in their order.
  const actions: ReadonlyArray<{
    readonly label: string;
    readonly shown: boolean;
    readonly run: (target: TessaryPairingController) => Promise<void>;
  }> = [
    { label: PAIRING_PANEL_TEXTS.start, shown: view?.canPair === true, run: (c) => c.start() },
    {
      label: PAIRING_PANEL_TEXTS.confirm,
      shown: view?.confirmEnabled === true,
      run: (c) => c.confirm(),
    },
    {
      label: PAIRING_PANEL_TEXTS.retry,
      shown: pairingInactive(state) || error !== null,
      run: (c) => c.retry(),
    },
  ];
  return (
    <section
      aria-labelledby={headingId}
      className="flex flex-col items-start gap-2 rounded-2xl border border-[#201f25]/15 p-4"
    >
      <h3 id={headingId} className="font-semibold">
        {PAIRING_PANEL_TEXTS.heading}
      </h3>
      <p role="status">{pairingStatusLine(state)}</p>
      {code !== null ? (
        <div>
          <p id={codeLabelId} className="text-[#201f25]/75">
            {PAIRING_PANEL_TEXTS.codeLabel}
          </p>
          <p aria-labelledby={codeLabelId} className="font-mono text-2xl tracking-[0.3em]">
            {code}
          </p>
        </div>
      ) : null}
      <div className="flex flex-wrap gap-2">
        {actions
          .filter((action) => action.shown)
          .map(({ label, run }) => (
            <button
              key={label}
              type="button"
              className={SECONDARY_BUTTON}
              disabled={busy}
              onClick={() => {
                if (controller.current !== null) {
                  void run(controller.current);
                }
              }}
            >
              {label}
            </button>
          ))}
      </div>
    </section>
  );
}
