// The components the harness page can mount, each over the page bridge, with the controls the
// browser tests drive them by.
import { StrictMode, useState, type ReactNode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { SignInGate } from "../../clients/auth/screens/SignInGate";
import { SignedInPanel } from "../../clients/auth/screens/SignedInPanel";
import { DeviceMicPanel } from "../../clients/avatar/DeviceMicPanel";
import { invoke } from "../../clients/bridge";
import { readRuntimeCapabilities } from "../../clients/capabilities";
import { createUpdaterClient } from "../../clients/updater/client";
import { UpdateCard } from "../../clients/updater/UpdateCard";
import { createTessaryPairingPort, createTessaryUsbPort } from "../../shell/device/ports";
import { TessaryPairingPanel } from "../../shell/device/TessaryPairingPanel";
import { TessaryUsbPanel, type TessaryUsbPanelProps } from "../../shell/device/TessaryUsbPanel";
import type { OutputPort } from "../../stage/output/output-producer";
import { TessaryPreviewPanel } from "../../stage/output/TessaryPreviewPanel";
import { AvatarStageMount } from "./avatar-stage";
import { ConversationComposer } from "../../conversation/ConversationComposer";
import type { ConversationApplication } from "../../conversation/conversation-application";
import type { Harness, MountControls } from "./harness";
import { recordingStage } from "./recording-stage";
import { harnessServices } from "./services";
import { mountStage } from "./stage";
import { MainShell } from "../../shell/MainShell";
import type { AuthIdentity } from "../../clients/auth/rules";
import { OutputSwitchDouble } from "./output-switch-double";

/** The output switch of the main shell mount, made anew with each shell. */
export let outputSwitch: OutputSwitchDouble | null = null;

type Pause = { confirm: () => void; fail: () => void };
const heldPauses: Pause[] = [];

export const pauses: Harness["pauses"] = {
  held: () => heldPauses.length,
  settle(confirmed) {
    const pause = heldPauses.shift();
    if (pause === undefined) {
      throw new Error("harness: no pause is held");
    }
    (confirmed ? pause.confirm : pause.fail)();
  },
};

function pauseConversation(): Promise<void> {
  return new Promise((confirm, fail) => {
    heldPauses.push({ confirm, fail: () => fail(new Error("direct_cleanup_unconfirmed")) });
  });
}

type Bound = Parameters<ConversationApplication["bind"]>;
let boundConversation: Bound | null = null;

export const composer: Harness["composer"] = {
  bound() {
    if (boundConversation === null) {
      throw new Error("harness: the composer bound nothing");
    }
    const [apply, restart, stop] = boundConversation;
    return { apply, restart, stop };
  },
};

/** Records what the composer binds, as the shell's handle would hold it. */
const recordingApplication: Pick<ConversationApplication, "bind"> = {
  bind(...handlers) {
    boundConversation = handlers;
    return () => {
      if (boundConversation?.[0] === handlers[0]) {
        boundConversation = null;
      }
    };
  },
};

/** Renders `view(props)` into `root` at once, again on every change of the props, and afresh on a
 *  remount. */
function reactMount(
  root: HTMLElement,
  initial: Record<string, unknown>,
  view: (props: Record<string, unknown>) => ReactNode,
): MountControls {
  const reactRoot = createRoot(root);
  let props = initial;
  let key = 0;
  const render = () =>
    flushSync(() => reactRoot.render(<StrictMode key={key}>{view(props)}</StrictMode>));
  render();
  return {
    setProps(changes) {
      props = { ...props, ...changes };
      render();
    },
    remount() {
      key += 1;
      render();
    },
  };
}

function Capabilities({ view }: { view: unknown }) {
  return <pre data-capabilities="">{view === undefined ? "" : JSON.stringify(view)}</pre>;
}

/** The USB card while `shown`, followed by the activity it last reported ("null" before the
 *  first report), which stays after the card is gone. */
function UsbPanelHarness({ shown, ...panel }: TessaryUsbPanelProps & { shown: boolean }) {
  const [active, setActive] = useState<boolean | null>(null);
  return (
    <>
      {shown ? <TessaryUsbPanel {...panel} onActive={setActive} /> : null}
      <p data-harness="usb-active">{String(active)}</p>
    </>
  );
}

const noPreview = () => null;

/** The character stage in the panel presentation while `stage`, and the device preview panel on
 *  the port it hands out (beside the stage, in place of the stage's own, so that it outlives it). */
function PreviewPanelHarness({ stage, visible, displayName }: { stage: boolean; visible: boolean; displayName: string }) {
  const [port, setPort] = useState<OutputPort | null>(null);
  return (
    <>
      {stage ? <AvatarStageMount presentation="panel" onOutputPort={setPort} renderPreview={noPreview} /> : null}
      <TessaryPreviewPanel port={port} visible={visible} displayName={displayName} />
    </>
  );
}

// Mounts by location hash ("#name").
export const mounts: Readonly<Record<string, (root: HTMLElement) => MountControls>> = {
  // The update card; `pausable` gives it a pause that the test settles through `pauses`, and
  // `visible` hides and shows it again while it stays mounted, as the settings drawer does.
  "update-card": (root) => {
    const client = createUpdaterClient(invoke);
    return reactMount(
      root,
      { configured: false, installBlocked: false, conversationActive: false, pausable: false, visible: true },
      (props) => (
        <UpdateCard
          client={client}
          configured={props.configured === true}
          installBlocked={props.installBlocked === true}
          conversationActive={props.conversationActive === true}
          {...(props.pausable === true ? { pauseConversation } : {})}
          visible={props.visible !== false}
        />
      ),
    );
  },

  // The sign-in gate over the page service record, enabled and with its signed-in card; its
  // children show the identity's subject. A button after the gate toggles `enabled`.
  "sign-in-gate": (root) => {
    const { provider } = harnessServices();
    const controls: MountControls = reactMount(root, { enabled: true }, (props) => (
      <>
        <SignInGate provider={provider} enabled={props.enabled === true}>
          {(identity) => <p data-gate-child="">{identity.subject}</p>}
        </SignInGate>
        <button
          type="button"
          data-harness="toggle-enabled"
          onClick={() => controls.setProps({ enabled: props.enabled !== true })}
        >
          toggle enabled
        </button>
      </>
    ));
    return controls;
  },

  // The signed-in card on its own, over the same record.
  "signed-in-panel": (root) => {
    const { provider } = harnessServices();
    return reactMount(root, { enabled: true }, (props) => (
      <SignedInPanel provider={provider} enabled={props.enabled === true} />
    ));
  },

  // The device microphone panel over the page's backend slot, which nothing fills here.
  "device-mic-panel": (root) =>
    reactMount(
      root,
      { active: false, starting: false, stopping: false, connected: false },
      (props) => (
        <DeviceMicPanel
          active={props.active === true}
          starting={props.starting === true}
          stopping={props.stopping === true}
          connected={props.connected === true}
        />
      ),
    ),

  // A sized viewport for 3D views (see stage.ts).
  stage: mountStage,

  // The character stage in the stage presentation, 320 by 240 unless `width` and `height` say
  // otherwise; `framing` as the stage takes it; `toneIntervalMs` paces the controlled PCM tone of
  // the cores it makes from then on (see avatar-stage.tsx).
  "avatar-stage": (root) => reactMount(root, {}, (props) => <AvatarStageMount {...props} />),

  // The device USB card over the bridge's two ports; `signedIn` false takes its USB port away,
  // `shown` false unmounts it.
  "usb-panel": (root) => {
    const usbPort = createTessaryUsbPort(invoke);
    const pairingPort = createTessaryPairingPort(invoke);
    return reactMount(root, { signedIn: true, visible: true, shown: true }, (props) => (
      <UsbPanelHarness
        shown={props.shown === true}
        usbPort={props.signedIn === true ? usbPort : null}
        pairingPort={pairingPort}
        visible={props.visible === true}
      />
    ));
  },

  // The pairing panel on its own over the bridge's pairing port, for the connection the test
  // names.
  "pairing-panel": (root) => {
    const port = createTessaryPairingPort(invoke);
    return reactMount(root, { visible: true, connectionId: null }, (props) => (
      <TessaryPairingPanel
        port={port}
        visible={props.visible === true}
        connectionId={typeof props.connectionId === "string" ? props.connectionId : null}
      />
    ));
  },

  // The conversation panel over the page service record and a recording stage, mounted once the
  // test signed in and set `ready`; `composer` holds what it bound.
  composer: (root) => {
    const services = harnessServices();
    const getEpoch = () => services.authEpoch();
    const { stage } = recordingStage();
    return reactMount(root, { ready: false, preconnectReady: true }, (props) =>
      props.ready === true ? (
        <ConversationComposer
          transport={services.transport}
          voiceEventsForDirect={services.voiceEventsForDirect}
          motionStage={stage}
          getEpoch={getEpoch}
          preconnectReady={props.preconnectReady === true}
          configurationApplication={recordingApplication}
        />
      ) : null,
    );
  },

  // The device preview panel beside the character stage in the panel presentation; `stage` false
  // unmounts the stage, which unloads its model and takes the port away.
  "preview-panel": (root) =>
    reactMount(root, { stage: true, visible: true, displayName: "" }, (props) => (
      <PreviewPanelHarness
        stage={props.stage === true}
        visible={props.visible === true}
        displayName={typeof props.displayName === "string" ? props.displayName : ""}
      />
    )),

  // The main shell over the page service record, with the output switch double the test drives
  // through `harness.outputSwitch`; `identity` is the one the test signed in (null: none).
  "main-shell": (root) => {
    const services = harnessServices();
    const createOutputSwitch = () => (outputSwitch = new OutputSwitchDouble());
    return reactMount(root, { identity: null }, (props) => {
      const identity = props.identity as AuthIdentity | null;
      return (
        <MainShell
          key={identity?.subject}
          services={services}
          {...(identity !== null ? { identity } : {})}
          createOutputSwitch={createOutputSwitch}
        />
      );
    });
  },

  // The capabilities as the page reads them, shown once read.
  capabilities: (root) => {
    const controls = reactMount(root, {}, (props) => <Capabilities view={props.view} />);
    void readRuntimeCapabilities(invoke).then((view) => controls.setProps({ view }));
    return controls;
  },
};
