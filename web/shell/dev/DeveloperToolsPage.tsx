// The developer window's page: it holds no session of its own, follows the main window's state by
// polling it over the bridge, and shows nothing but a message while the main window is not signed
// in. The local runtime record is the one thing it reads itself.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../../clients/bridge";
import { isPlainRecord } from "../../clients/validate";
import { CharacterConfigPanel } from "../character/CharacterConfigPanel";
import { MemoryDebugPanel } from "../memory/MemoryDebugPanel";
import { createBridgedPorts, type BridgedPorts } from "./bridged-ports";
import { devBridge, type DevBridge } from "./dev-bridge";
import { DEV_TEXTS, REGRESSION_TOOLS } from "./dev-texts";
import type { MainWindowState } from "./main-handler";
import { ModelSwitchPanel } from "./ModelSwitchPanel";

/** How often the main window's state is asked for. */
export const STATE_POLL_MS = 3_000;

type Tab = "character" | "diagnostics";

/** The main window's state answer, or null when it is not one. */
function mainWindowState(value: unknown): MainWindowState | null {
  if (!isPlainRecord(value) || !Number.isSafeInteger(value.epoch) || !isPlainRecord(value.tools)) {
    return null;
  }
  const { actions, snapshots } = value.tools;
  return {
    epoch: value.epoch as number,
    memoryDebug: value.memoryDebug === true,
    wiring: typeof value.wiring === "string" ? value.wiring : null,
    tools: {
      actions: Array.isArray(actions) ? actions.filter((id): id is string => typeof id === "string") : [],
      snapshots: isPlainRecord(snapshots) ? { ...snapshots } : {},
    },
  };
}

const json = (value: unknown) => JSON.stringify(value, null, 2);

function snapshotTitle(name: string): string {
  return name === "voice" ? DEV_TEXTS.snapshotVoice : name === "device" ? DEV_TEXTS.snapshotDevice : DEV_TEXTS.snapshotOther;
}

const BUTTON =
  "rounded-md border border-slate-300 bg-white px-3 py-1 text-sm enabled:hover:bg-slate-100 " +
  "disabled:cursor-not-allowed disabled:opacity-50";
const HEADING = "text-base font-semibold";

/**
 * The character tab, re-created per epoch: the character settings, then memory debugging, both
 * working through `ports`.
 */
function CharacterTab({ ports, memoryDebug }: { readonly ports: BridgedPorts; readonly memoryDebug: boolean }) {
  return (
    <div className="flex flex-col gap-6">
      <CharacterConfigPanel transport={ports.transport} getEpoch={ports.getEpoch} application={ports.application} />
      {memoryDebug ? (
        <MemoryDebugPanel transport={ports.transport} getEpoch={ports.getEpoch} application={ports.application} />
      ) : (
        <p className="text-sm text-slate-600">{DEV_TEXTS.memoryDebugOff}</p>
      )}
    </div>
  );
}

export interface DeveloperToolsPageProps {
  readonly bridge?: DevBridge;
}

export function DeveloperToolsPage({ bridge = devBridge }: DeveloperToolsPageProps) {
  const [state, setState] = useState<MainWindowState | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>("character");
  const [runtime, setRuntime] = useState<unknown>(null);
  const epoch = useRef(0);
  const [ports] = useState(() => createBridgedPorts(bridge.devRequest, () => epoch.current));

  useEffect(() => {
    let alive = true;
    let running = false;
    const poll = async () => {
      if (running) {
        return;
      }
      running = true;
      try {
        const next = mainWindowState(await bridge.devRequest("state"));
        if (next === null) {
          throw new Error("no state");
        }
        if (alive) {
          epoch.current = next.epoch;
          setState(next);
          setMessage(null);
        }
      } catch {
        if (alive) {
          epoch.current = 0;
          setState(null);
          setMessage(DEV_TEXTS.signInFirst);
        }
      } finally {
        running = false;
      }
    };
    void poll();
    const timer = setInterval(() => void poll(), STATE_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [bridge]);

  const send = (failure: string, action: "wiring" | "tool", ...args: unknown[]) => {
    bridge.devRequest(action, epoch.current, ...args).catch(() => setMessage(failure));
  };

  const readRuntime = async () => {
    try {
      const { readRuntimeCapabilities } = await import("../../clients/capabilities");
      const { record } = await readRuntimeCapabilities(invoke);
      if (record === null) {
        throw new Error("no record");
      }
      setRuntime(record);
    } catch {
      setMessage(DEV_TEXTS.runtimeFailed);
    }
  };

  const tabButton = (id: Tab, label: string) => (
    <button
      type="button"
      className={BUTTON + (tab === id ? " border-slate-900 font-semibold" : "")}
      aria-pressed={tab === id}
      onClick={() => setTab(id)}
    >
      {label}
    </button>
  );

  return (
    <main className="dev-workspace mx-auto flex min-h-full max-w-4xl flex-col gap-4 bg-[#fffaf1] p-6 text-[#201f25] scheme-light">
      <header className="flex flex-col gap-1">
        <span className="text-xs tracking-widest text-slate-500">{DEV_TEXTS.caption}</span>
        <h1 className="text-xl font-semibold">{DEV_TEXTS.title}</h1>
        <p className="text-sm text-slate-600">{DEV_TEXTS.intro}</p>
      </header>
      <nav aria-label={DEV_TEXTS.tabsLabel} className="flex gap-2">
        {tabButton("character", DEV_TEXTS.tabCharacter)}
        {tabButton("diagnostics", DEV_TEXTS.tabDiagnostics)}
      </nav>
      {message !== null ? (
        <p role="alert" className="text-sm text-[#b83e20]">
          {message}
        </p>
      ) : null}
      {state === null ? null : tab === "character" ? (
        <CharacterTab key={state.epoch} ports={ports} memoryDebug={state.memoryDebug} />
      ) : (
        <div className="flex flex-col gap-6">
          <ModelSwitchPanel snapshot={state.tools.snapshots.model} epoch={state.epoch} devRequest={bridge.devRequest} />

          <section className="flex flex-col items-start gap-2">
            <h2 className={HEADING}>{DEV_TEXTS.runtimeHeading}</h2>
            <button type="button" className={BUTTON} onClick={() => void readRuntime()}>
              {DEV_TEXTS.runtimeCheck}
            </button>
            {runtime !== null ? <pre className="text-xs whitespace-pre-wrap">{json(runtime)}</pre> : null}
          </section>

          <section className="flex flex-col items-start gap-2">
            <h2 className={HEADING}>{DEV_TEXTS.wiringHeading}</h2>
            <p className="text-sm">{state.wiring !== null ? DEV_TEXTS.wiringReady : DEV_TEXTS.wiringWaiting}</p>
            {state.wiring !== null ? (
              <button type="button" className={BUTTON} onClick={() => send(DEV_TEXTS.wiringFailed, "wiring")}>
                {DEV_TEXTS.wiringToggle}
              </button>
            ) : null}
          </section>

          <section className="flex flex-col items-start gap-2">
            <h2 className={HEADING}>{DEV_TEXTS.regressionHeading}</h2>
            <p className="text-sm">{DEV_TEXTS.regressionNote}</p>
            <div className="flex flex-wrap gap-2">
              {REGRESSION_TOOLS.map(([id, label]) => (
                <button
                  key={id}
                  type="button"
                  className={BUTTON}
                  disabled={!state.tools.actions.includes(id)}
                  onClick={() => send(DEV_TEXTS.regressionFailed, "tool", id)}
                >
                  {label}
                </button>
              ))}
            </div>
          </section>

          {Object.entries(state.tools.snapshots)
            .filter(([name]) => name !== "model")
            .map(([name, value]) => (
              <details key={name} className="rounded-md border border-slate-300 p-2">
                <summary className="cursor-pointer text-sm font-semibold">{snapshotTitle(name)}</summary>
                <pre className="text-xs whitespace-pre-wrap">{json(value)}</pre>
              </details>
            ))}
        </div>
      )}
    </main>
  );
}
