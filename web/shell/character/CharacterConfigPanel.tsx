// The character settings as the developer window shows them: the stored setting of a model, the
// OC draft in its editor and the voice, save-and-reopen, the built-in OC and older revisions.
// Every action that would replace an unsaved draft asks first. Nothing throws out of the panel:
// the controller turns every failure into a code, and the restart's into a status text.
import { lazy, Suspense, useEffect, useId, useRef, useState } from "react";
import { failureText } from "../../clients/errors";
import { OPTION_LIGHT, SELECT_LIGHT } from "../../clients/ui/select";
import type { ConversationApplication } from "../../conversation/conversation-application";
import { BUILT_IN_OC } from "./built-in-oc";
import {
  CONFIG_STALE,
  CharacterConfigController,
  catalogVoices,
  type CharacterConfigState,
  type CharacterConfigTransport,
} from "./character-config-controller";
import {
  CHARACTER_TEXTS as T,
  characterErrorText,
  replacingActionText,
  restartFailureText,
  restartOutcomeText,
  revisionOptionText,
  savedRevisionText,
  type ReplacingAction,
} from "./character-texts";
import type { RevisionEntry } from "./config-records";

const OcEditor = lazy(() => import("./OcEditor"));

export interface CharacterConfigPanelProps {
  readonly transport: CharacterConfigTransport;
  readonly getEpoch: () => number;
  readonly application: Pick<ConversationApplication, "apply">;
}

interface Held {
  readonly controller: CharacterConfigController;
  /** Tells controllers apart, so that the editor is made anew for each. */
  readonly serial: number;
}

let serials = 0;

interface RevisionChoice {
  readonly list: readonly RevisionEntry[];
  /** The chosen option's value: a revision number, or "" for none. */
  readonly revision: string;
}

/** One controller per transport and epoch getter, loading from the start and ended with the
 *  panel; null until the first one exists. */
function useController(transport: CharacterConfigTransport, getEpoch: () => number) {
  const [held, setHeld] = useState<Held | null>(null);
  const [state, setState] = useState<CharacterConfigState | null>(null);
  useEffect(() => {
    const controller = new CharacterConfigController(transport, getEpoch);
    setHeld({ controller, serial: ++serials });
    setState(controller.snapshot());
    const unsubscribe = controller.subscribe(setState);
    void controller.load();
    return () => {
      unsubscribe();
      controller.dispose();
    };
  }, [transport, getEpoch]);
  return held !== null && state !== null ? { ...held, state } : null;
}

const BUTTON =
  "rounded-md border border-slate-300 bg-white px-3 py-1 text-sm enabled:hover:bg-slate-100 " +
  "disabled:cursor-not-allowed disabled:opacity-50";
const ALERT = "text-sm text-[#b83e20]";

export function CharacterConfigPanel({ transport, getEpoch, application }: CharacterConfigPanelProps) {
  const held = useController(transport, getEpoch);
  const [restarting, setRestarting] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [asking, setAsking] = useState<ReplacingAction | null>(null);
  // The revision chosen, with the list it was chosen from: a new list starts unchosen. Kept as one
  // value rather than cleared by an effect, which would run after the new list is shown and so
  // could wipe out a choice made in between.
  const [choice, setChoice] = useState<RevisionChoice | null>(null);
  const ids = useId();
  const restartRunning = useRef(false);

  if (held === null) {
    return null;
  }
  const { controller, serial, state } = held;
  const { catalog, config, uncertain } = state;
  const editable = state.phase === "ready" && !restarting;
  const unlocked = editable && !uncertain;
  const modelId = config?.modelId ?? catalog?.defaultModelId ?? "";
  const model = catalog?.models.find((entry) => entry.id === modelId);
  const voices = catalogVoices(catalog, modelId);
  // Without a catalog the model select has nothing to offer: it says so while reading, and once the
  // reading has failed the failure stands beside it, in place of the alert further down.
  const catalogFailed = catalog === null && state.phase === "failed" && state.error !== null;
  const modelProblemId = `${ids}-model-problem`;

  const perform = (action: ReplacingAction) => {
    setMessage(null);
    switch (action.kind) {
      case "model":
        void controller.load(action.modelId);
        break;
      case "restore":
        controller.restoreDefault();
        break;
      case "revert":
        controller.revertDraft();
        break;
      case "reload":
        void controller.load();
        break;
      case "revision":
        void controller.loadRevision(action.revision);
        break;
    }
  };
  const ask = (action: ReplacingAction) => {
    if (controller.hasDraftChanges()) {
      setAsking(action);
    } else {
      perform(action);
    }
  };

  const saveAndRestart = async () => {
    if (restartRunning.current) {
      return;
    }
    restartRunning.current = true;
    setRestarting(true);
    setMessage(null);
    try {
      setMessage(restartOutcomeText(await controller.saveAndRestart(application)));
    } catch (failure) {
      const code = failureText(failure);
      // A stale panel is about to be replaced: its outcome is not this sign-in's to tell.
      if (code !== CONFIG_STALE) {
        setMessage(restartFailureText(code));
      }
    } finally {
      restartRunning.current = false;
      setRestarting(false);
    }
  };

  const edit = (instructions: string, voiceId: string) => {
    setMessage(null);
    controller.edit(instructions, voiceId);
  };

  const status = restarting
    ? state.phase === "saving"
      ? T.statusSaving
      : T.statusRestarting
    : (message ?? state.notice);

  const historyBusy = state.historyPhase === "loading";
  const chosenRevision = choice !== null && choice.list === state.history ? choice.revision : "";
  const chosen = Number(chosenRevision);

  return (
    <section aria-label={T.heading} className="character-config flex flex-col gap-3">
      <h2 className="text-base font-semibold">{T.heading}</h2>
      <p className="text-sm text-slate-600">{T.intro}</p>
      <p className="text-sm text-slate-600">{T.storage}</p>

      <label htmlFor={`${ids}-model`} className="text-sm">
        {T.modelLabel}
      </label>
      <select
        id={`${ids}-model`}
        className={SELECT_LIGHT}
        value={catalog === null ? "" : modelId}
        disabled={!unlocked}
        aria-invalid={catalogFailed ? true : undefined}
        aria-describedby={catalogFailed ? modelProblemId : undefined}
        onChange={(event) => ask({ kind: "model", modelId: event.currentTarget.value })}
      >
        {catalog === null ? (
          <option value="" className={OPTION_LIGHT}>
            {catalogFailed ? "" : T.reading}
          </option>
        ) : (
          catalog.models
            .filter((entry) => (entry.voices?.length ?? 0) > 0)
            .map((entry) => (
              <option key={entry.id} value={entry.id} className={OPTION_LIGHT}>
                {entry.selectable ? entry.displayName : entry.displayName + T.modelUnverified}
              </option>
            ))
        )}
      </select>
      {catalogFailed ? (
        <p id={modelProblemId} role="alert" className={ALERT}>
          {characterErrorText(state.error)}
        </p>
      ) : null}

      <h3 className="text-sm font-semibold">{T.ocHeading}</h3>
      <Suspense fallback={<p className="text-sm text-slate-600">{T.editorLoading}</p>}>
        <OcEditor
          key={`${serial}:${modelId}`}
          value={state.instructions}
          disabled={!unlocked}
          onChange={(markdown) => edit(markdown, controller.snapshot().voiceId)}
        />
      </Suspense>
      <div className="flex flex-wrap gap-2">
        <button type="button" className={BUTTON} disabled={!unlocked} onClick={() => ask({ kind: "restore" })}>
          {T.restoreDefault}
        </button>
        {controller.hasDraftChanges() ? (
          <button type="button" className={BUTTON} disabled={!unlocked} onClick={() => ask({ kind: "revert" })}>
            {T.revertDraft}
          </button>
        ) : null}
      </div>
      <p className="text-xs text-slate-600">
        {T.builtInPrefix + BUILT_IN_OC.version + T.builtInSuffix}
      </p>

      <label htmlFor={`${ids}-voice`} className="text-sm">
        {T.voiceLabel}
      </label>
      <select
        id={`${ids}-voice`}
        className={SELECT_LIGHT}
        value={state.voiceId}
        disabled={!unlocked}
        onChange={(event) => edit(controller.snapshot().instructions, event.currentTarget.value)}
      >
        {voices.map((voice) => (
          <option key={voice} value={voice} className={OPTION_LIGHT}>
            {voice}
          </option>
        ))}
      </select>
      <p className="text-xs text-slate-600">{T.limits}</p>

      <div className="flex flex-wrap gap-2">
        <button
          type="button"
          className={BUTTON}
          disabled={!editable || model?.selectable !== true}
          onClick={() => void saveAndRestart()}
        >
          {restarting ? T.saveAndRestartRunning : uncertain ? T.saveAndRestartRetry : T.saveAndRestart}
        </button>
        <button
          type="button"
          className={BUTTON}
          disabled={state.phase === "saving" || restarting}
          onClick={() => ask({ kind: "reload" })}
        >
          {T.reload}
        </button>
      </div>
      {state.error !== null && !catalogFailed ? (
        <p role="alert" className={ALERT}>
          {characterErrorText(state.error)}
        </p>
      ) : null}
      {status !== null ? (
        <p role="status" className="text-sm">
          {status}
        </p>
      ) : null}
      {config !== null ? (
        <p className="text-sm">
          {T.currentPrefix + (config.revision === 0 ? T.currentBuiltIn : savedRevisionText(config.revision))}
        </p>
      ) : null}

      <section aria-label={T.historySection} className="flex flex-col items-start gap-2">
        <h3 className="text-sm font-semibold">{T.historyHeading}</h3>
        <button
          type="button"
          className={BUTTON}
          disabled={config === null || !unlocked || historyBusy}
          onClick={() => void controller.loadHistory()}
        >
          {historyBusy ? T.reading : T.historyLoad}
        </button>
        {state.historyPhase === "failed" ? <p className={ALERT}>{T.historyFailed}</p> : null}
        {state.history.length > 0 && config !== null ? (
          <div className="flex flex-wrap items-center gap-2">
            <span className="text-sm">{T.historyChoose}</span>
            <select
              aria-label={T.historySelectLabel}
              className={SELECT_LIGHT}
              value={chosenRevision}
              disabled={!unlocked}
              onChange={(event) => setChoice({ list: state.history, revision: event.currentTarget.value })}
            >
              <option value="" className={OPTION_LIGHT}>
                {T.historyPlaceholder}
              </option>
              {state.history.map(({ revision, updatedAt }) => (
                <option
                  key={revision}
                  value={String(revision)}
                  disabled={revision > config.revision}
                  className={OPTION_LIGHT}
                >
                  {revisionOptionText(revision, updatedAt, revision === config.revision)}
                </option>
              ))}
            </select>
            <button
              type="button"
              className={BUTTON}
              disabled={!unlocked || !(chosen >= 1 && chosen <= config.revision)}
              onClick={() => ask({ kind: "revision", revision: chosen })}
            >
              {T.historyLoadSelected}
            </button>
          </div>
        ) : state.historyPhase === "ready" ? (
          <p className="text-sm text-slate-600">{T.historyEmpty}</p>
        ) : null}
        <p className="text-xs text-slate-600">{T.historyNote}</p>
      </section>

      {asking !== null ? (
        <ReplaceDraftDialog
          description={replacingActionText(asking)}
          onKeep={() => setAsking(null)}
          onReplace={() => {
            setAsking(null);
            perform(asking);
          }}
        />
      ) : null}
    </section>
  );
}

interface ReplaceDraftDialogProps {
  readonly description: string;
  readonly onKeep: () => void;
  readonly onReplace: () => void;
}

/** Asks before an unsaved draft is replaced; keeping it is the focused choice, and Escape. */
function ReplaceDraftDialog({ description, onKeep, onReplace }: ReplaceDraftDialogProps) {
  const ids = useId();
  const keep = useRef(onKeep);
  keep.current = onKeep;
  // Escape keeps the draft wherever the focus is while the dialog is open.
  useEffect(() => {
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        keep.current();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={`${ids}-title`}
        aria-describedby={`${ids}-text`}
        className="flex max-w-md flex-col gap-3 rounded-lg bg-white p-5 text-[#201f25] shadow-lg"
      >
        <h2 id={`${ids}-title`} className="text-base font-semibold">
          {T.modalTitle}
        </h2>
        <p id={`${ids}-text`} className="text-sm">
          {description + T.modalWarning}
        </p>
        <div className="flex justify-end gap-2">
          <button type="button" className={BUTTON} autoFocus onClick={onKeep}>
            {T.modalKeep}
          </button>
          <button type="button" className={BUTTON} onClick={onReplace}>
            {T.modalReplace}
          </button>
        </div>
      </div>
    </div>
  );
}
