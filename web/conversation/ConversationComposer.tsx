// The conversation panel of the main window: loads the model catalog, keeps one conversation
// alive for the chosen model and input mode, shows its status, the question field or the
// microphone button, its error and the answer, replaces the conversation when the user switches
// model or mode, and applies a saved character configuration for the other panels.
import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type FormEvent,
  type KeyboardEvent,
} from "react";
import { invoke } from "../clients/bridge";
import { codeError, failureText } from "../clients/errors";
import { MicCapture } from "../clients/mic/mic-capture";
import { DEFAULT_CHARACTER } from "../clients/shared-data";
import { SECONDARY_BUTTON } from "../clients/ui/secondary-button";
import type { LiveMotionStage } from "../stage/stage-records";
import type { ConversationApplication } from "./conversation-application";
import { registerTool, removeSnapshot, setSnapshot } from "../clients/tool-registry";
import { AnswerPlayback } from "./answer-playback";
import {
  CLEANUP_UNCONFIRMED,
  CONNECT_FAILED,
  ConfigurationApplier,
  isCleanupUnconfirmed,
} from "./configuration-applier";
import {
  idleEnough as isIdleEnough,
  microphoneDisabled,
  microphoneLabel,
  sendLabel,
  statusText,
  voicePreparing as isVoicePreparing,
} from "./composer-view";
import { CANCELLED, directErrorText } from "./controller/codes";
import {
  DirectSessionController,
  type ConversationState,
  type DirectSessionControllerOptions,
} from "./controller/controller";
import type { DirectTransport } from "./direct-session/agent-lookup";
import type { InputMode } from "./direct-session/records";
import { ModelCatalogLoader, modelOptions, type ModelOption } from "./model-catalog";
import { retainer } from "./retainer";

export interface ConversationComposerProps {
  readonly transport: DirectTransport;
  readonly voiceEventsForDirect: DirectSessionControllerOptions["voiceEventsForDirect"];
  /** The character stage the answer's motion plays on. */
  readonly motionStage: LiveMotionStage;
  readonly getEpoch: () => number;
  /** Told whether a conversation holds a session. */
  readonly onActive?: (active: boolean) => void;
  /** The stage is ready: the conversation may connect ahead of the first question. */
  readonly preconnectReady: boolean;
  readonly configurationApplication: Pick<ConversationApplication, "bind">;
  /** Registers the function that retires the conversation; answers its unregister. */
  readonly onOwner?: (retire: () => unknown) => () => void;
}

const MAX_QUESTION = 1024;
const ignore = () => undefined;

// The row's main action, send or the microphone: filled, so that it reads as the thing to press,
// and faded with the not-allowed pointer while it cannot be pressed. White on this red keeps
// 5.4:1.
const PRIMARY_BUTTON =
  "rounded-full bg-[#b83e20] px-4 py-2 text-sm font-medium text-[#fffaf1] " +
  "enabled:hover:bg-[#96371f] enabled:active:translate-y-px " +
  "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-[#b83e20] " +
  "disabled:cursor-not-allowed disabled:opacity-50";

/** The model chosen by the user, valid only under the catalog loader it was chosen from. */
interface Chosen {
  readonly loader: ModelCatalogLoader;
  readonly modelId: string;
}

/** The conversation of one controller generation and its users' retain function. */
interface Current {
  readonly controller: DirectSessionController;
  readonly retain: () => () => void;
}

/** A configuration application that failed: the conversation it left current, and its code. */
interface FailedApplication {
  readonly controller: DirectSessionController;
  readonly code: string;
}

/** `state` as the panel shows it. A failed application leaves a conversation current that the
 *  applier has disposed, and a disposed conversation publishes nothing more: it would stay on
 *  whatever it last showed (preparing, or even connected), so it is shown failed with the
 *  application's code. A conversation that failed by itself keeps its own, more telling code. */
function shownState(state: ConversationState, failed: boolean, code: string): ConversationState {
  if (!failed || state.phase === "failed") {
    return state;
  }
  return {
    ...state,
    phase: "failed",
    error: code,
    connected: false,
    microphoneActive: false,
    microphoneStarting: false,
    microphoneStopping: false,
    microphonePreparation: null,
  };
}

// Restores the main window from background output before the microphone permission is asked for.
const restoreWindow = () => invoke("avatar_background_restore", {});

function MicrophoneIcon() {
  return (
    <svg aria-hidden="true" width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
      <rect x="9" y="3" width="6" height="11" rx="3" />
      <path d="M5 11a7 7 0 0 0 14 0M12 18v3" />
    </svg>
  );
}

export function ConversationComposer({
  transport,
  voiceEventsForDirect,
  motionStage,
  getEpoch,
  onActive,
  preconnectReady,
  configurationApplication,
  onOwner,
}: ConversationComposerProps) {
  // ---- the catalog ----
  const loader = useMemo(
    () => new ModelCatalogLoader((path, method, body, signal) => transport.request(path, method, body, signal)),
    [transport],
  );
  const catalog = useSyncExternalStore(
    useCallback((listener: () => void) => loader.subscribe(listener), [loader]),
    useCallback(() => loader.snapshot(), [loader]),
  );
  useEffect(() => {
    void loader.load();
    return () => loader.cancel();
  }, [loader]);
  const options: readonly ModelOption[] = useMemo(
    () => (catalog.catalog === null ? [] : modelOptions(catalog.catalog)),
    [catalog.catalog],
  );

  // ---- the panel's state ----
  const [inputMode, setInputMode] = useState<InputMode>("text");
  const [chosen, setChosen] = useState<Chosen | null>(null);
  const [switching, setSwitching] = useState(false);
  const [cleanupUnconfirmed, setCleanupUnconfirmed] = useState(false);
  const [stopped, setStopped] = useState(false);
  const [nextRevision, setNextRevision] = useState<number | null>(null);
  const [generation, setGeneration] = useState(0);
  const [question, setQuestion] = useState("");
  const [failedApplication, setFailedApplication] = useState<FailedApplication | null>(null);
  // The lock itself: the state above only shows it, one render late.
  const lock = useRef({ switching: false, cleanupUnconfirmed: false });

  const modelId =
    chosen !== null && chosen.loader === loader
      ? chosen.modelId
      : (catalog.catalog?.defaultModelId ?? DEFAULT_CHARACTER.defaultModelId);
  const option = options.find((entry) => entry.id === modelId);

  // ---- the conversation ----
  const current: Current = useMemo(() => {
    const controller = new DirectSessionController({
      transport,
      voiceEventsForDirect,
      output: new AnswerPlayback(motionStage),
      getEpoch,
      inputMode,
      modelId,
      ...(nextRevision !== null ? { configurationRevision: nextRevision } : {}),
      microphoneSource: "host",
      createCapture: (send, onFailure) => new MicCapture({ send, onFailure, beforePermission: restoreWindow }),
    });
    return { controller, retain: retainer(() => void controller.dispose().catch(ignore)) };
    // A new conversation for each generation as well: a forced switch keeps every other input.
  }, [transport, voiceEventsForDirect, motionStage, getEpoch, inputMode, modelId, generation, nextRevision]);
  const { controller } = current;
  const published = useSyncExternalStore(
    useCallback((listener: () => void) => controller.subscribe(listener), [controller]),
    useCallback(() => controller.snapshot(), [controller]),
  );
  const applicationFailed = failedApplication?.controller === controller;
  const state = useMemo(
    () => shownState(published, applicationFailed, failedApplication?.code ?? CONNECT_FAILED),
    [published, applicationFailed, failedApplication],
  );

  const getEpochRef = useRef(getEpoch);
  getEpochRef.current = getEpoch;
  const applier = useMemo(() => new ConfigurationApplier(() => getEpochRef.current()), []);

  useEffect(() => current.retain(), [current]);
  useEffect(() => applier.retain(), [applier]);
  useEffect(() => onOwner?.(() => controller.dispose()), [controller, onOwner]);
  useEffect(() => applier.observe(controller, modelId), [applier, controller, modelId]);
  useEffect(() => setStopped(false), [controller]);

  const selectable = option?.selectable === true;
  useEffect(() => {
    if (preconnectReady && catalog.phase === "ready" && selectable) {
      void controller.connect();
    }
  }, [controller, preconnectReady, catalog.phase, selectable]);

  const active = !stopped && state.sessionId !== null && state.phase !== "failed";
  useEffect(() => onActive?.(active), [onActive, active]);

  const flags = { switching, cleanupUnconfirmed, stopped };
  const idleEnough = isIdleEnough(flags, state);
  const voicePreparing = isVoicePreparing(inputMode, state);

  // ---- replacing the conversation ----
  // The handlers read the latest render's values through this, whenever they run.
  const latest = useRef({ controller, state, inputMode, modelId, loader, idleEnough, voicePreparing });
  latest.current = { controller, state, inputMode, modelId, loader, idleEnough, voicePreparing };

  const setLock = useCallback((changes: Partial<typeof lock.current>) => {
    lock.current = { ...lock.current, ...changes };
    setSwitching(lock.current.switching);
    setCleanupUnconfirmed(lock.current.cleanupUnconfirmed);
  }, []);
  const locked = () => lock.current.switching || lock.current.cleanupUnconfirmed;

  const switchTo = useCallback(
    async (mode: InputMode, toModel: string, force = false, allowDuringVoicePreparation = false) => {
      const now = latest.current;
      if (
        locked() ||
        !(now.idleEnough || (allowDuringVoicePreparation && now.voicePreparing)) ||
        (!force && mode === now.inputMode && toModel === now.modelId)
      ) {
        return false;
      }
      setLock({ switching: true });
      try {
        await now.controller.dispose();
        setNextRevision(toModel === now.modelId ? now.state.configurationRevision : null);
        setInputMode(mode);
        setChosen({ loader: now.loader, modelId: toModel });
        setGeneration((value) => value + 1);
        return true;
      } catch {
        setLock({ cleanupUnconfirmed: true });
        return false;
      } finally {
        setLock({ switching: false });
      }
    },
    [setLock],
  );

  const apply = useCallback(
    async (toModel: string, revision: number) => {
      if (locked()) {
        return false;
      }
      setLock({ switching: true });
      const now = latest.current;
      try {
        return await applier.apply(now.controller, toModel, revision, () => {
          setNextRevision(revision);
          setChosen({ loader: now.loader, modelId: toModel });
          setGeneration((value) => value + 1);
        });
      } catch (failure) {
        if (isCleanupUnconfirmed(failure)) {
          setLock({ cleanupUnconfirmed: true });
        } else {
          // The conversation now current is the one the failure left: the old one, or the new
          // one the applier disposed. "重新开始" replaces it, as after any failed conversation.
          setFailedApplication({
            controller: latest.current.controller,
            code: failureText(failure) ?? CONNECT_FAILED,
          });
        }
        throw failure;
      } finally {
        setLock({ switching: false });
      }
    },
    [applier, setLock],
  );

  const restart = useCallback(async () => {
    const { state: now, modelId: model } = latest.current;
    return now.configurationRevision === null ? false : apply(model, now.configurationRevision);
  }, [apply]);

  const onActiveRef = useRef(onActive);
  onActiveRef.current = onActive;
  const stop = useCallback(async () => {
    if (locked()) {
      throw codeError(CLEANUP_UNCONFIRMED);
    }
    setLock({ switching: true });
    setStopped(true);
    try {
      await latest.current.controller.dispose();
      onActiveRef.current?.(false);
    } catch (failure) {
      setLock({ cleanupUnconfirmed: true });
      throw failure;
    } finally {
      setLock({ switching: false });
    }
  }, [setLock]);

  useEffect(
    () => configurationApplication.bind(apply, restart, stop),
    [configurationApplication, apply, restart, stop],
  );

  // ---- developer tools ----
  const catalogReady = catalog.phase === "ready";
  useEffect(() => {
    setSnapshot("voice", { timing: state.timing, microphone: state.microphoneDiagnostics, error: state.error });
    setSnapshot("model", { modelId, models: options, canSwitch: idleEnough && catalogReady });
    const unregister =
      idleEnough && catalogReady
        ? options
            .filter((entry) => entry.selectable)
            .map((entry) =>
              registerTool(`model:${entry.id}`, () =>
                switchTo(inputMode === "audio" && !entry.audioReady ? "text" : inputMode, entry.id),
              ),
            )
        : [];
    return () => {
      unregister.forEach((remove) => remove());
      removeSnapshot("model");
    };
  });
  useEffect(() => () => removeSnapshot("voice"), []);

  // ---- the user's operations ----
  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (stopped || switching || cleanupUnconfirmed) {
      return;
    }
    void controller.ask(question).then((sent) => {
      if (sent) {
        setQuestion("");
      }
    });
  };

  // An Enter that confirms an input method's candidate must not submit. WebKit delivers that Enter
  // after the composition ended, with the composing flag already false but key code 229.
  const guardComposition = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Enter" && (event.nativeEvent.isComposing || event.nativeEvent.keyCode === 229)) {
      event.preventDefault();
    }
  };

  const microphone = () => {
    if (state.microphoneActive) {
      void controller.stopVoice();
    } else if (state.phase === "replying") {
      void controller.interruptAndBeginVoice();
    } else {
      void controller.beginVoice();
    }
  };

  // ---- rendering ----
  const { phase } = state;
  const modeEnabled =
    idleEnough && (inputMode === "text" ? option?.audioReady === true : option?.textReady === true);
  const modeLabel = inputMode === "text" ? "切换到语音" : "切换到文字";
  const sendDisabled =
    stopped ||
    switching ||
    cleanupUnconfirmed ||
    !selectable ||
    option?.textReady !== true ||
    question.trim().length === 0 ||
    ["preparing", "recovering", "waiting", "replying", "failed"].includes(phase);
  const microphoneLocked = microphoneDisabled(flags, state);

  return (
    <section className="conversation-composer flex flex-col gap-3">
      {!state.connected || state.microphoneActive ? (
        <p role="status" className="composer-status text-sm">
          {statusText(catalog.phase, stopped, preconnectReady, state)}
        </p>
      ) : null}
      {catalog.error !== null ? (
        <div role="alert" className="flex items-center gap-2">
          <span>{directErrorText(catalog.error)}</span>
          <button type="button" className={SECONDARY_BUTTON} onClick={() => void loader.load()}>
            重新加载模型
          </button>
        </div>
      ) : null}
      {catalogReady && !selectable ? <p role="status">当前对话暂不可用，请稍后重试。</p> : null}
      {catalogReady && selectable && option?.voiceReady !== true ? (
        <p role="status">当前仅请求文字回复；语音播放与动作仍待真实供应商验收。</p>
      ) : null}
      <form className="composer-row flex items-stretch gap-2" onSubmit={submit}>
        <button
          type="button"
          className={`composer-mode shrink-0 ${SECONDARY_BUTTON}`}
          aria-label={modeLabel}
          title={modeLabel}
          disabled={!modeEnabled}
          onClick={() => void switchTo(inputMode === "text" ? "audio" : "text", modelId)}
        >
          {inputMode === "text" ? <MicrophoneIcon /> : "文字"}
        </button>
        {inputMode === "text" ? (
          <>
            <input
              id="direct-question-entry"
              name="direct-question-entry"
              aria-label="输入问题"
              autoComplete="off"
              maxLength={MAX_QUESTION}
              placeholder="想聊些什么？"
              value={question}
              onChange={(event) => setQuestion(event.target.value)}
              onKeyDown={guardComposition}
              className="min-w-0 flex-1 rounded-full border border-[#201f25]/25 bg-white px-4 py-2 text-sm text-[#201f25] placeholder:text-[#201f25]/70"
            />
            <button type="submit" className={`composer-send shrink-0 ${PRIMARY_BUTTON}`} disabled={sendDisabled}>
              {sendLabel(phase)}
            </button>
          </>
        ) : (
          <button
            type="button"
            className={`composer-microphone min-w-0 flex-1 ${PRIMARY_BUTTON}`}
            aria-pressed={state.microphoneActive}
            disabled={microphoneLocked}
            onClick={microphone}
          >
            {microphoneLabel(state)}
          </button>
        )}
        {voicePreparing ? (
          <button
            type="button"
            className={`shrink-0 ${SECONDARY_BUTTON}`}
            disabled={switching || cleanupUnconfirmed}
            onClick={() => void switchTo(inputMode, modelId, true, true)}
          >
            取消准备
          </button>
        ) : null}
      </form>
      {state.error !== null && state.error !== CANCELLED ? (
        <p role="alert">{directErrorText(state.error)}</p>
      ) : null}
      {cleanupUnconfirmed ? (
        <p role="alert">旧对话的本地动作或在线会话关闭尚未确认，请重新启动应用。</p>
      ) : null}
      {stopped || phase === "failed" ? (
        <button
          type="button"
          className={`self-start ${SECONDARY_BUTTON}`}
          disabled={!idleEnough}
          onClick={() => void switchTo(inputMode, modelId, true)}
        >
          重新开始
        </button>
      ) : null}
      {state.reply.length > 0 ? (
        <details className="conversation-transcript">
          <summary>查看回复</summary>
          {inputMode === "audio" && state.question.length > 0 ? (
            <p className="text-[#201f25]/75">{state.question}</p>
          ) : null}
          <p>{state.reply}</p>
        </details>
      ) : null}
    </section>
  );
}
