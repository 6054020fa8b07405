// The shell's settings drawer: the account, the character's framing, the device's USB card, the
// client update card and the developer window's button. It stays mounted while hidden, so that the
// USB card keeps reporting whether a device is in use; the update card is told when it is shown,
// to start afresh at every opening.
import { useId } from "react";
import { SignedInPanel } from "../clients/auth/screens/SignedInPanel";
import type { PageServices } from "../clients/page-services";
import { SECONDARY_BUTTON } from "../clients/ui/secondary-button";
import { OPTION_LIGHT, SELECT_LIGHT } from "../clients/ui/select";
import { SpotlightCard } from "../clients/ui/SpotlightCard";
import type { UpdaterClient } from "../clients/updater/client";
import { UpdateCard } from "../clients/updater/UpdateCard";
import type { Framing } from "../stage/frame/framing";
import type { TessaryPairingPort, TessaryUsbPort } from "./device/ports";
import { TessaryUsbPanel } from "./device/TessaryUsbPanel";
import { CloseIcon } from "./icons";
import { SHELL_TEXTS } from "./shell-texts";

export interface SettingsDrawerProps {
  readonly open: boolean;
  readonly onClose: () => void;
  readonly inShell: boolean;
  readonly services: PageServices;
  /** The output is the device's: the framing belongs to it. */
  readonly device: boolean;
  readonly framing: Framing;
  readonly onFraming: (framing: Framing) => void;
  readonly usbPort: TessaryUsbPort | null;
  readonly pairingPort: TessaryPairingPort | null;
  readonly onDeviceActive: (active: boolean) => void;
  readonly updater: UpdaterClient;
  readonly updaterConfigured: boolean;
  readonly installBlocked: boolean;
  readonly conversationActive: boolean;
  readonly pauseConversation: () => Promise<unknown>;
  readonly onOpenDevWindow: () => void;
  readonly devWindowFailed: boolean;
}

const SECTION_HEADING = "text-xs tracking-widest text-[#201f25]/60";

export function SettingsDrawer(props: SettingsDrawerProps) {
  const { open, inShell } = props;
  const titleId = useId();
  const accountId = useId();
  const figureId = useId();
  // The drawer scrolls as a whole and its children keep their natural height: a column that
  // shrank them to fit would cut off what the cards hold, with nothing left for the wheel to scroll.
  return (
    <aside
      id="settings-panel"
      hidden={!open}
      aria-labelledby={titleId}
      className="absolute inset-y-0 right-0 z-20 flex w-[min(26rem,100%)] flex-col gap-4 overflow-y-auto overscroll-contain bg-[#f6efe3] p-5 text-[#201f25] shadow-2xl scheme-light *:shrink-0"
    >
      <header className="flex items-start justify-between">
        <div>
          <p className={SECTION_HEADING}>{SHELL_TEXTS.drawerCaption}</p>
          <h2 id={titleId} className="text-xl font-semibold">
            {SHELL_TEXTS.drawerTitle}
          </h2>
        </div>
        <button
          type="button"
          className="rounded-full p-1.5 hover:bg-[#201f25]/10"
          aria-label={SHELL_TEXTS.drawerClose}
          onClick={props.onClose}
        >
          <CloseIcon />
        </button>
      </header>

      <section aria-labelledby={accountId} className="flex flex-col gap-2">
        <h3 id={accountId} className={SECTION_HEADING}>
          {SHELL_TEXTS.account}
        </h3>
        {inShell ? (
          <SignedInPanel provider={props.services.provider} enabled />
        ) : (
          <p className="text-sm">{SHELL_TEXTS.accountPreview}</p>
        )}
      </section>

      <SpotlightCard className="p-6" role="region" aria-labelledby={figureId}>
        <h3 id={figureId} className="text-lg font-semibold">
          {SHELL_TEXTS.figureHeading}
        </h3>
        <p className="mt-1 text-sm text-[#201f25]/70">{SHELL_TEXTS.figureNote}</p>
        {props.device ? (
          <p className="mt-3 text-sm">{SHELL_TEXTS.framingDevice}</p>
        ) : (
          <div className="mt-3 flex items-center gap-3 text-sm">
            <label htmlFor="avatar-framing">{SHELL_TEXTS.framingLabel}</label>
            <select
              id="avatar-framing"
              className={SELECT_LIGHT}
              value={props.framing}
              onChange={(event) => props.onFraming(event.target.value === "portrait" ? "portrait" : "full")}
            >
              <option value="full" className={OPTION_LIGHT}>{SHELL_TEXTS.framingFull}</option>
              <option value="portrait" className={OPTION_LIGHT}>{SHELL_TEXTS.framingPortrait}</option>
            </select>
          </div>
        )}
      </SpotlightCard>

      <TessaryUsbPanel
        usbPort={props.usbPort}
        pairingPort={props.pairingPort}
        visible={open}
        onActive={props.onDeviceActive}
      />

      <UpdateCard
        client={props.updater}
        configured={props.updaterConfigured}
        installBlocked={props.installBlocked}
        conversationActive={props.conversationActive}
        pauseConversation={props.pauseConversation}
        visible={open}
      />

      {/* The browser preview offers no developer features. */}
      {inShell ? (
        <div className="flex flex-col items-start gap-2">
          <button type="button" className={SECONDARY_BUTTON} onClick={props.onOpenDevWindow}>
            {SHELL_TEXTS.devTools}
          </button>
          {props.devWindowFailed ? (
            <p role="alert" className="text-sm text-[#b83e20]">
              {SHELL_TEXTS.devToolsFailed}
            </p>
          ) : null}
        </div>
      ) : null}
    </aside>
  );
}
