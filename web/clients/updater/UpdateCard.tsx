// The settings card that checks for a signed client update and installs it, only when the user
// asks: nothing is sent when the card opens, and installing waits until no conversation, device
// output or local motion check runs.
import { useEffect, useId, useRef, useState } from "react";
import { toUpdaterError, type UpdaterCode } from "../errors";
import { updaterText } from "../error-texts";
import { SECONDARY_BUTTON } from "../ui/secondary-button";
import { SpotlightCard } from "../ui/SpotlightCard";
import { StarBorderButton } from "../ui/StarBorderButton";
import type { UpdaterClient } from "./client";

export interface UpdateCardProps {
  readonly client: UpdaterClient;
  /** Inside the desktop shell, with the updater capability "available". */
  readonly configured: boolean;
  /** Device output, a conversation or a local motion check is running. */
  readonly installBlocked: boolean;
  readonly conversationActive?: boolean;
  /** Stops the conversation for the update; a rejection means it was not confirmed closed. */
  readonly pauseConversation?: () => Promise<unknown>;
  /** Whether the card is shown (default true). A host that keeps it mounted while hidden says so:
   *  each time it is shown again the card starts idle, unless an install is still under way. */
  readonly visible?: boolean;
}

export type UpdateCardState =
  | { readonly kind: "idle" }
  | { readonly kind: "checking" }
  | { readonly kind: "up-to-date" }
  | { readonly kind: "failed"; readonly code: UpdaterCode }
  | {
      readonly kind: "available";
      readonly version: string;
      readonly notes: string | null;
      readonly phase: "ready" | "installing" | "installed";
    };

const UPDATE_TEXTS = {
  caption: "版本更新",
  heading: "客户端更新",
  unconfigured:
    "本构建未配置签名更新（浏览器预览或未签名的本地预览版），因此没有可用更新，也不会发起任何请求。",
  hint: "仅在点击后检查更新；不会在启动或进入设置时自动检查或安装。",
  check: "检查更新",
  checking: "检查中…",
  upToDate: "已是最新版本。",
  pausePrompt: "更新前请暂停对话。这会停止收音与回复，保留角色设定和记忆。",
  pause: "暂停对话以更新",
  pausing: "正在关闭对话…",
  pauseFailed: "尚未确认对话已关闭，不能安装更新，请重试暂停对话。",
  install: "下载并安装",
  installing: "正在下载并安装…",
  installed: "已安装",
  blocked: "请先断开设备投流或停止本地动作检查，再安装更新。",
  installedNote: "更新已安装；请按系统提示重启客户端以完成。安装由官方更新器执行，不提供自动回滚。",
} as const;

export function UpdateCard({
  client,
  configured,
  installBlocked,
  conversationActive = false,
  pauseConversation,
  visible = true,
}: UpdateCardProps) {
  const headingId = useId();
  const [state, setState] = useState<UpdateCardState>({ kind: "idle" });
  // The state as the handlers see it: a second click may come before the card re-renders.
  const latest = useRef<UpdateCardState>(state);
  const publish = (next: UpdateCardState) => {
    latest.current = next;
    setState(next);
  };
  const [pausing, setPausing] = useState(false);
  const [pauseFailed, setPauseFailed] = useState(false);

  // A check or an install takes a new generation; a result is taken only while its generation is
  // still the latest and the card is mounted. Pauses count separately: they do not replace the
  // update state.
  const generation = useRef(0);
  const pauseGeneration = useRef(0);
  const pauseRunning = useRef(false);
  /** The install that runs, if any: its generation and the state that shows it. */
  const installing = useRef<{
    readonly generation: number;
    readonly state: UpdateCardState;
  } | null>(null);
  useEffect(
    () => () => {
      generation.current += 1;
      pauseGeneration.current += 1;
    },
    [],
  );

  // Every showing starts idle: what an earlier one found is not shown again, and a check still
  // running is dropped with it. An install still running cannot be taken back, so the showing
  // shows it under way, and its result lands as an install's result does.
  const shownBefore = useRef(visible);
  useEffect(() => {
    const shownAgain = visible && !shownBefore.current;
    shownBefore.current = visible;
    if (shownAgain) {
      const running = installing.current;
      if (running !== null) {
        publish(running.state);
      } else {
        generation.current += 1;
        publish({ kind: "idle" });
      }
    }
  }, [visible]);

  // While an install is outstanding neither a check nor a second install is sent: a check would
  // drop the install's result, and the client does not serialise the two commands.
  const check = async () => {
    if (!configured || latest.current.kind === "checking" || installing.current !== null) {
      return;
    }
    const mine = ++generation.current;
    publish({ kind: "checking" });
    let next: UpdateCardState;
    try {
      const result = await client.check();
      next = result.kind === "up-to-date" ? result : { ...result, phase: "ready" };
    } catch (failure) {
      next = { kind: "failed", code: toUpdaterError(failure).code };
    }
    if (mine === generation.current) {
      publish(next);
    }
  };

  const available = state.kind === "available" ? state : undefined;
  const ready = available?.phase === "ready";
  const installDisabled = installBlocked || pausing || pauseFailed || !ready;
  const installRunning = available?.phase === "installing";

  const install = async () => {
    const offered = latest.current;
    const offeredReady = offered.kind === "available" && offered.phase === "ready";
    if (!configured || !offeredReady || installDisabled || installing.current !== null) {
      return;
    }
    const mine = ++generation.current;
    const underWay: UpdateCardState = { ...offered, phase: "installing" };
    installing.current = { generation: mine, state: underWay };
    publish(underWay);
    let next: UpdateCardState;
    try {
      await client.install(offered.version);
      next = { ...offered, phase: "installed" };
    } catch (failure) {
      next = { kind: "failed", code: toUpdaterError(failure).code };
    }
    if (installing.current?.generation === mine) {
      installing.current = null;
    }
    if (mine === generation.current) {
      publish(next);
    }
  };

  const pause = async () => {
    if (pauseConversation === undefined || pauseRunning.current) {
      return;
    }
    const mine = ++pauseGeneration.current;
    pauseRunning.current = true;
    setPausing(true);
    let failed: boolean;
    try {
      await pauseConversation();
      failed = false;
    } catch {
      failed = true;
    }
    if (mine === pauseGeneration.current) {
      pauseRunning.current = false;
      setPausing(false);
      setPauseFailed(failed);
    }
  };

  const showPause =
    (conversationActive || pauseFailed) && pauseConversation !== undefined && ready;

  return (
    <SpotlightCard className="p-6" role="region" aria-labelledby={headingId}>
      <p className="text-xs tracking-widest text-[#201f25]/60">{UPDATE_TEXTS.caption}</p>
      <h2 id={headingId} className="mt-1 text-lg font-semibold">
        {UPDATE_TEXTS.heading}
      </h2>
      {!configured ? (
        <p className="mt-3 text-sm text-[#201f25]/75">{UPDATE_TEXTS.unconfigured}</p>
      ) : (
        <div className="mt-3 flex flex-col items-start gap-3 text-sm">
          <p className="text-[#201f25]/75">{UPDATE_TEXTS.hint}</p>
          <StarBorderButton
            type="button"
            aria-busy={state.kind === "checking"}
            disabled={installRunning}
            onClick={check}
          >
            {state.kind === "checking" ? UPDATE_TEXTS.checking : UPDATE_TEXTS.check}
          </StarBorderButton>
          {state.kind === "up-to-date" ? <p role="status">{UPDATE_TEXTS.upToDate}</p> : null}
          {state.kind === "failed" ? <p role="alert">{updaterText(state.code)}</p> : null}
          {available !== undefined ? (
            <div className="flex flex-col items-start gap-2" data-update-available="">
              <p>
                {"发现新版本 "}
                {available.version}
                {"。"}
              </p>
              {available.notes !== null && available.notes !== "" ? (
                <p className="whitespace-pre-wrap text-[#201f25]/75">{available.notes}</p>
              ) : null}
              {showPause ? (
                <>
                  <p>{UPDATE_TEXTS.pausePrompt}</p>
                  <button
                    type="button"
                    className={SECONDARY_BUTTON}
                    disabled={pausing}
                    onClick={pause}
                  >
                    {pausing ? UPDATE_TEXTS.pausing : UPDATE_TEXTS.pause}
                  </button>
                </>
              ) : null}
              {pauseFailed ? <p role="alert">{UPDATE_TEXTS.pauseFailed}</p> : null}
              <button
                type="button"
                className={SECONDARY_BUTTON}
                disabled={installDisabled}
                onClick={install}
              >
                {available.phase === "installing"
                  ? UPDATE_TEXTS.installing
                  : available.phase === "installed"
                    ? UPDATE_TEXTS.installed
                    : UPDATE_TEXTS.install}
              </button>
              {installBlocked && !conversationActive && ready ? (
                <p role="note">{UPDATE_TEXTS.blocked}</p>
              ) : null}
              {available.phase === "installed" ? (
                <p role="status">{UPDATE_TEXTS.installedNote}</p>
              ) : null}
            </div>
          ) : null}
        </div>
      )}
    </SpotlightCard>
  );
}
