// The main window's shell: the character stage filling the window, the conversation dock, the
// stage controls and the settings drawer. It owns what lives exactly as long as one signed-in
// identity (the conversation handle, the device ports, the output switch), so that nothing of a
// previous user's conversation or device view survives a sign-in change.
import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type KeyboardEvent,
} from "react";
import type { AuthIdentity } from "../clients/auth/rules";
import { AvatarCatalogClient } from "../clients/avatar/catalog-client";
import type { OutputModeState } from "../clients/avatar/output-mode-switch";
import { invoke, isDesktopShell } from "../clients/bridge";
import type { PageServices } from "../clients/page-services";
import { createUpdaterClient } from "../clients/updater/client";
import { ConversationComposer } from "../conversation/ConversationComposer";
import { retainer } from "../conversation/retainer";
import { AvatarStage } from "../stage/character/AvatarStage";
import type { WiringReport } from "../stage/character/wiring-report";
import type { Framing } from "../stage/frame/framing";
import { createCapabilitiesRefresh, UNREAD_CAPABILITIES, type ShellCapabilities } from "./capabilities-refresh";
import { createConversationApplication } from "../conversation/conversation-application";
import { useDevRequestService } from "./dev/use-dev-service";
import { createTessaryPairingPort, createTessaryUsbPort } from "./device/ports";
import { FrameIcon, SettingsIcon } from "./icons";
import { createLiveMotionSlot } from "./live-motion-slot";
import { createShellOutputSwitch, type ShellOutputSwitch } from "./output-switch";
import { SettingsDrawer } from "./SettingsDrawer";
import { SHELL_TEXTS } from "./shell-texts";

export interface MainShellProps {
  readonly services: PageServices;
  /** The signed-in identity; absent outside the desktop shell. */
  readonly identity?: AuthIdentity;
  /** Makes the output switch (the harness page passes a double). */
  readonly createOutputSwitch?: (services: PageServices) => ShellOutputSwitch;
}

const defaultSwitch = (services: PageServices) => createShellOutputSwitch(invoke, services);
const ignore = () => undefined;

const CONTROL_BUTTON =
  "flex items-center gap-2 rounded-full border border-white/15 bg-[#1b1d24]/80 px-4 py-2 text-sm " +
  "text-slate-100 backdrop-blur enabled:hover:bg-[#262935] disabled:cursor-not-allowed disabled:opacity-50";

export function MainShell({ services, identity, createOutputSwitch = defaultSwitch }: MainShellProps) {
  const [inShell] = useState(isDesktopShell);
  const subject = identity?.subject;

  // ---- what lives with the service record and the identity ----
  const makeSwitch = useRef(createOutputSwitch);
  const held = useMemo(() => {
    const outputSwitch = makeSwitch.current(services);
    // Disposed once nobody holds it any more; a failed disposal has nobody left to tell.
    return { outputSwitch, retain: retainer(() => void outputSwitch.dispose().catch(ignore)) };
  }, [services, subject]);
  const { outputSwitch } = held;
  useEffect(() => held.retain(), [held]);
  const output: OutputModeState = useSyncExternalStore(
    useCallback((listener: () => void) => outputSwitch.subscribe(listener), [outputSwitch]),
    useCallback(() => outputSwitch.snapshot(), [outputSwitch]),
  );
  const bindDesktop = useCallback((release: () => Promise<void>) => outputSwitch.bindDesktop(release), [outputSwitch]);
  const bindConversation = useCallback((retire: () => unknown) => outputSwitch.bindConversation(retire), [outputSwitch]);

  const application = useMemo(() => createConversationApplication(), [subject]);
  // A sign-out first ends this identity's conversation: its session's close still reaches the
  // service only while the sign-in holds.
  useEffect(
    () => services.endBeforeSignOut(() => application.stopForSignOut()),
    [services, application],
  );
  const ports = useMemo(
    () =>
      inShell && subject !== undefined
        ? { usb: createTessaryUsbPort(invoke), pairing: createTessaryPairingPort(invoke) }
        : { usb: null, pairing: null },
    [inShell, subject],
  );
  const assets = useMemo(() => (inShell ? new AvatarCatalogClient(invoke) : null), [inShell]);
  const transport = useMemo(() => (inShell ? { request: services.requestAdaptor } : null), [inShell, services]);
  const updater = useMemo(() => createUpdaterClient(invoke), []);
  const [liveMotion] = useState(createLiveMotionSlot);

  // ---- the shell's state ----
  const [drawerOpen, setDrawerOpen] = useState(false);
  const opener = useRef<HTMLButtonElement | null>(null);
  const [stageReady, setStageReady] = useState(false);
  const [wiring, setWiring] = useState<WiringReport | undefined>(undefined);
  const [framing, setFraming] = useState<Framing>("full");
  const [capabilities, setCapabilities] = useState<ShellCapabilities>(UNREAD_CAPABILITIES);
  const [devWindowFailed, setDevWindowFailed] = useState(false);
  const [conversationActive, setConversationActive] = useState(false);
  const [deviceActive, setDeviceActive] = useState(false);

  // The capabilities, at start and each time the drawer opens or closes.
  const [refresher] = useState(() => createCapabilitiesRefresh(invoke, setCapabilities));
  useEffect(() => {
    if (inShell) {
      void refresher.refresh();
    }
  }, [inShell, refresher, drawerOpen]);
  useEffect(() => () => refresher.stop(), [refresher]);

  // ---- the drawer ----
  const toggleDrawer = (button: HTMLButtonElement) => {
    opener.current = button;
    setDrawerOpen((open) => !open);
  };
  const closeDrawer = useCallback(() => {
    setDrawerOpen(false);
    opener.current?.focus();
  }, []);
  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.key === "Escape" && drawerOpen) {
      event.stopPropagation();
      closeDrawer();
    }
  };

  // The developer window's requests, answered only for a signed-in identity inside the shell.
  useDevRequestService(inShell && identity !== undefined, {
    isAuthenticated: () => services.provider.getState().state === "authenticated",
    epoch: services.authEpoch,
    request: services.requestAdaptor,
    application,
    memoryDebug: () => capabilities.memoryDebug,
    wiring: () => wiring,
  });

  const openDevWindow = useCallback(() => {
    setDevWindowFailed(false);
    invoke("dev_window_open", {}).then(ignore, () => setDevWindowFailed(true));
  }, []);

  // ---- rendering ----
  const desktop = output.mode === "desktop";
  const device = output.mode === "tessary";
  const ready = output.phase === "ready";
  const framingLabel = device
    ? SHELL_TEXTS.deviceOutput
    : framing === "full"
      ? SHELL_TEXTS.framingFull
      : SHELL_TEXTS.framingPortrait;

  return (
    <main className="mission-shell relative h-full w-full overflow-hidden text-slate-100" onKeyDown={onKeyDown}>
      {desktop ? (
        <div className="absolute inset-0">
          <AvatarStage
            key={outputSwitch.desktopGeneration}
            assets={assets}
            presentation="stage"
            controlsVisible={false}
            onOwner={bindDesktop}
            onReady={setStageReady}
            onWiring={setWiring}
            onLiveMotionStage={liveMotion.set}
            framing={framing}
          />
        </div>
      ) : (
        <div
          role="status"
          aria-label={SHELL_TEXTS.outputStatusLabel}
          className="absolute inset-0 flex items-center justify-center p-8 text-center text-slate-300"
        >
          {output.phase === "switching"
            ? SHELL_TEXTS.outputSwitching
            : (output.error ?? SHELL_TEXTS.outputStreaming)}
        </div>
      )}

      <aside
        id="conversation-panel"
        className="conversation-dock absolute bottom-4 left-1/2 w-[min(40rem,calc(100%-2rem))] -translate-x-1/2 rounded-3xl border border-[#e4d8c6] bg-[#fffaf1] p-4 scheme-light text-[#201f25] shadow-xl"
        aria-label={SHELL_TEXTS.dockLabel}
      >
        {identity !== undefined && transport !== null && ready ? (
          <ConversationComposer
            key={`${identity.subject} ${output.mode}`}
            transport={transport}
            voiceEventsForDirect={services.voiceEventsForDirect}
            motionStage={liveMotion.stage}
            getEpoch={services.authEpoch}
            onActive={setConversationActive}
            preconnectReady={stageReady || device}
            configurationApplication={application}
            onOwner={bindConversation}
          />
        ) : (
          <p className="text-sm">{identity !== undefined ? SHELL_TEXTS.dockSwitching : SHELL_TEXTS.dockPreview}</p>
        )}
      </aside>

      <SettingsDrawer
        open={drawerOpen}
        onClose={closeDrawer}
        inShell={inShell}
        services={services}
        device={device}
        framing={framing}
        onFraming={setFraming}
        usbPort={ports.usb}
        pairingPort={ports.pairing}
        onDeviceActive={setDeviceActive}
        updater={updater}
        updaterConfigured={inShell && capabilities.updater === "available"}
        installBlocked={deviceActive || conversationActive || wiring?.playing === true}
        conversationActive={conversationActive}
        pauseConversation={application.stopForUpdate}
        onOpenDevWindow={openDevWindow}
        devWindowFailed={devWindowFailed}
      />

      <nav className="stage-controls absolute top-4 left-4 z-10 flex gap-2" aria-label={SHELL_TEXTS.controlsLabel}>
        <button
          type="button"
          className={CONTROL_BUTTON}
          aria-label={SHELL_TEXTS.framingToggle}
          disabled={!desktop || !ready}
          onClick={() => setFraming((current) => (current === "full" ? "portrait" : "full"))}
        >
          <FrameIcon />
          <span>{framingLabel}</span>
        </button>
        <button
          type="button"
          className={CONTROL_BUTTON}
          aria-label={SHELL_TEXTS.settings}
          aria-controls="settings-panel"
          aria-expanded={drawerOpen}
          onClick={(event) => toggleDrawer(event.currentTarget)}
        >
          <SettingsIcon />
        </button>
      </nav>
    </main>
  );
}
