// The developer window's memory tools for the signed-in user's character: read what it recalls,
// plant one memory, import past conversations and wipe the memory. Everything but the wipe is held
// still while a wipe runs or waits to be continued; a completed wipe starts the other tools afresh
// on the new memory epoch.
import { useMemo, useState } from "react";
import type { ConversationApplication } from "../../conversation/conversation-application";
import { MemoryContextController } from "./memory-context-controller";
import type { MemoryPorts } from "./memory-controller";
import { contextControls } from "./memory-panel-model";
import { MEMORY_PANEL_TEXTS as TEXTS, RECEIPT_TEXTS, memoryErrorText } from "./memory-panel-texts";
import { MAX_MEMORY_TEXT } from "./memory-records";
import type { MemoryTransport } from "./memory-routes";
import { MemoryImportSection } from "./MemoryImportSection";
import { MemoryWipeSection } from "./MemoryWipeSection";
import { MEMORY_NOTE, MEMORY_SUBHEADING, PanelAlert, PanelButton, PanelStatus, PanelTextField } from "./panel-controls";
import { fireAndForget, useMemoryController } from "./use-memory-controller";

/** The number of memories the service recalls at most. */
const RECALLED_AT_MOST = 20;

function ContextBlock({ ports, application }: { readonly ports: MemoryPorts; readonly application: ConversationApplication }) {
  const [controller, state] = useMemoryController(() => new MemoryContextController(ports));
  const [text, setText] = useState("");
  const [restarting, setRestarting] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const controls = contextControls(state, text, restarting);
  const { context, receipt, uncertain, error } = state;

  const restart = async () => {
    setRestarting(true);
    try {
      setMessage((await application.restart()) ? TEXTS.restarted : TEXTS.notRestarted);
    } catch {
      setMessage(TEXTS.restartFailed);
    } finally {
      setRestarting(false);
    }
  };

  return (
    <div className="flex flex-col items-start gap-2">
      <p className={MEMORY_NOTE}>{TEXTS.intro}</p>
      <PanelButton enabled={!state.busy} onClick={() => fireAndForget(controller.load())}>
        {TEXTS.load}
      </PanelButton>
      {context === null ? null : !context.enabled ? (
        <p className="text-sm">{TEXTS.contextDisabled}</p>
      ) : (
        <div className="flex w-full flex-col gap-1">
          <h3 className={MEMORY_SUBHEADING}>
            {[TEXTS.contextHeadingPieces[0], RECALLED_AT_MOST, TEXTS.contextHeadingPieces[1]].join(" ")}
          </h3>
          {context.items.length === 0 ? (
            <p className="text-sm">{TEXTS.noItems}</p>
          ) : (
            <ol className="flex list-decimal flex-col gap-1 pl-5 text-sm">
              {context.items.map((item, index) => (
                <li key={index} className="whitespace-pre-wrap">
                  {item}
                </li>
              ))}
            </ol>
          )}
        </div>
      )}

      <PanelTextField
        label={TEXTS.field}
        labelClass={MEMORY_SUBHEADING}
        maxLength={MAX_MEMORY_TEXT}
        placeholder={TEXTS.fieldPlaceholder}
        value={text}
        locked={controls.fieldLocked}
        onChange={setText}
      />
      <p className={MEMORY_NOTE}>{TEXTS.fieldNote}</p>
      <div className="flex flex-wrap gap-2">
        <PanelButton enabled={controls.submit} onClick={() => fireAndForget(controller.submit(text))}>
          {controls.retryLabel ? TEXTS.retry : TEXTS.submit}
        </PanelButton>
        <PanelButton enabled={controls.check} onClick={() => fireAndForget(controller.check())}>
          {TEXTS.check}
        </PanelButton>
        <PanelButton
          enabled={controls.next}
          onClick={() => {
            controller.newDraft();
            setText("");
          }}
        >
          {TEXTS.next}
        </PanelButton>
      </div>
      <PanelStatus text={receipt === null ? null : RECEIPT_TEXTS[receipt.state]} />
      {uncertain ? <p className="text-sm">{TEXTS.uncertain}</p> : null}
      <PanelAlert text={error === null ? null : memoryErrorText(error)} />

      <p className={MEMORY_NOTE}>{TEXTS.restartNote}</p>
      <PanelButton enabled={controls.restart} onClick={() => void restart()}>
        {restarting ? TEXTS.restarting : TEXTS.restart}
      </PanelButton>
      <PanelStatus text={message} />
    </div>
  );
}

export interface MemoryDebugPanelProps {
  /** The service transport (in the developer window, the bridge to the main window). */
  readonly transport: MemoryTransport;
  /** The current sign-in epoch; the panel's tools belong to the one current when they were made. */
  readonly getEpoch: () => number;
  /** Stops the conversation before a wipe and restarts it to load the memory. */
  readonly application: ConversationApplication;
}

export function MemoryDebugPanel({ transport, getEpoch, application }: MemoryDebugPanelProps) {
  const ports = useMemo<MemoryPorts>(() => ({ transport, getEpoch }), [transport, getEpoch]);
  // Each completed wipe starts the context and import tools afresh, on the new memory epoch.
  const [memoryEpochs, setMemoryEpochs] = useState(0);
  const [wipeBusy, setWipeBusy] = useState(false);

  return (
    <section aria-label={TEXTS.sectionLabel} className="flex flex-col gap-3 rounded-md border border-slate-300 p-4">
      <h2 className="text-base font-semibold">{TEXTS.heading}</h2>
      <fieldset disabled={wipeBusy} className="m-0 flex min-w-0 flex-col gap-3 border-0 p-0">
        <ContextBlock key={`context-${memoryEpochs}`} ports={ports} application={application} />
        <MemoryImportSection key={`import-${memoryEpochs}`} ports={ports} />
      </fieldset>
      <MemoryWipeSection
        ports={ports}
        application={application}
        onBusy={setWipeBusy}
        onCompleted={() => setMemoryEpochs((count) => count + 1)}
      />
    </section>
  );
}
