// The wipe of the character's memory: read the status, confirm, and carry the one wipe request
// through until the service says it completed. It tells the panel while it is busy or holds a
// request, and when an attempt completed the wipe.
import { useEffect, useRef, useState } from "react";
import type { ConversationApplication } from "../../conversation/conversation-application";
import type { MemoryPorts } from "./memory-controller";
import { wipeView } from "./memory-panel-model";
import { WIPE_TEXTS } from "./memory-panel-texts";
import { MemoryWipeController } from "./memory-wipe-controller";
import { MEMORY_NOTE, PanelButton, PanelStatus } from "./panel-controls";
import { fireAndForget, useMemoryController } from "./use-memory-controller";

export interface MemoryWipeSectionProps {
  readonly ports: MemoryPorts;
  readonly application: Pick<ConversationApplication, "stopForMemoryWipe">;
  /** Told whether the section is busy or holds a wipe request not yet completed. */
  readonly onBusy: (busy: boolean) => void;
  /** Told after an attempt whose receipt says the wipe completed. */
  readonly onCompleted: () => void;
}

export function MemoryWipeSection({ ports, application, onBusy, onCompleted }: MemoryWipeSectionProps) {
  const [controller, state] = useMemoryController(() => new MemoryWipeController({ ...ports, application }));
  const [confirming, setConfirming] = useState(false);
  const [advancing, setAdvancing] = useState(false);
  const view = wipeView(state, confirming, advancing);

  const busy = state.busy || state.pending;
  const reportBusy = useRef(onBusy);
  reportBusy.current = onBusy;
  useEffect(() => reportBusy.current(busy), [busy]);
  useEffect(() => () => reportBusy.current(false), []);

  const advance = async () => {
    setConfirming(false);
    setAdvancing(true);
    try {
      await controller.advance();
      const { receipt, error } = controller.snapshot();
      if (receipt?.state === "completed" && error === null) {
        onCompleted();
      }
    } catch {
      // A stale controller: the tab is about to be re-created.
    } finally {
      setAdvancing(false);
    }
  };

  const button = (label: string, onClick: () => void) => (
    <PanelButton enabled={view.enabled} onClick={onClick}>
      {label}
    </PanelButton>
  );

  return (
    <section aria-label={WIPE_TEXTS.label} className="flex flex-col items-start gap-2 border-t border-slate-300 pt-3">
      <h3 className="text-sm font-semibold">{WIPE_TEXTS.label}</h3>
      <p className={MEMORY_NOTE}>{WIPE_TEXTS.intro}</p>
      {view.action === "prepare"
        ? button(WIPE_TEXTS.prepare, () => fireAndForget(controller.load()))
        : view.action === "wipe"
          ? button(WIPE_TEXTS.wipe, () => setConfirming(true))
          : view.action === "resume"
            ? button(WIPE_TEXTS.resume, () => void advance())
            : (
              <div role="group" aria-label={WIPE_TEXTS.confirmLabel} className="flex flex-col gap-2 rounded-md border border-[#b83e20]/40 p-2">
                <p className="text-sm">{WIPE_TEXTS.question}</p>
                <div className="flex gap-2">
                  {button(WIPE_TEXTS.confirm, () => void advance())}
                  {button(WIPE_TEXTS.cancel, () => setConfirming(false))}
                </div>
              </div>
            )}
      <PanelStatus text={view.statusLine} />
    </section>
  );
}
