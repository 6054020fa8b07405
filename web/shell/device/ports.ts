// The two command ports of the device panels: USB status and connection, and the pairing view.
// Each checks the id it is given before anything is sent and answers only validated snapshots;
// every failure is a plain error whose message is the code.
import type { Invoke } from "../../clients/bridge";
import { invokeDevice } from "../../clients/device/commands";
import { deviceError } from "../../clients/device/codes";
import { validateUsbStatus, type TessaryUsbStatus } from "../../clients/device/snapshots";
import { CANONICAL_ID_PATTERN, matches } from "../../clients/validate";
import {
  pairingCodeOf,
  pairingError,
  validatePairingSnapshot,
  type TessaryPairingSnapshot,
} from "./pairing-snapshot";

export interface TessaryUsbPort {
  status(): Promise<TessaryUsbStatus>;
  scan(): Promise<TessaryUsbStatus>;
  connect(candidateId: string): Promise<TessaryUsbStatus>;
  disconnect(connectionId: string): Promise<TessaryUsbStatus>;
}

export interface TessaryPairingPort {
  open(connectionId: string): Promise<TessaryPairingSnapshot>;
  status(viewId: string): Promise<TessaryPairingSnapshot>;
  start(viewId: string): Promise<TessaryPairingSnapshot>;
  confirm(viewId: string): Promise<TessaryPairingSnapshot>;
  close(viewId: string): Promise<TessaryPairingSnapshot>;
}

// Lower-case hyphenated UUID text of any version: the native side refuses every other form (upper
// case, braces, the 32-digit form) after it has been sent, so the page refuses it first.
const isCanonicalId = (id: unknown): id is string => matches(id, CANONICAL_ID_PATTERN);

/** The USB port over the page's invoke. Failures are device codes (a malformed reply is
 *  "tessary_snapshot_invalid"). */
export function createTessaryUsbPort(invoke: Invoke): TessaryUsbPort {
  const call = async (command: string, args: Readonly<Record<string, unknown>> = {}) =>
    validateUsbStatus(await invokeDevice(invoke, command, args));
  const withId = async (command: string, key: string, id: string) => {
    if (!isCanonicalId(id)) {
      throw deviceError("tessary_invalid_selection");
    }
    return call(command, { [key]: id });
  };
  return Object.freeze({
    status: () => call("tessary_usb_status"),
    scan: () => call("tessary_usb_scan"),
    connect: (candidateId: string) => withId("tessary_usb_connect", "candidateId", candidateId),
    disconnect: (connectionId: string) =>
      withId("tessary_usb_disconnect", "connectionId", connectionId),
  });
}

/** The pairing port over the page's invoke. Failures are pairing codes, or
 *  "tessary_pairing_snapshot_invalid" for a malformed reply. */
export function createTessaryPairingPort(invoke: Invoke): TessaryPairingPort {
  const call = async (command: string, key: "connectionId" | "viewId", id: string) => {
    if (!isCanonicalId(id)) {
      throw pairingError("tessary_invalid_selection");
    }
    let reply: unknown;
    try {
      reply = await invoke(command, { request: { [key]: id } });
    } catch (failure) {
      throw pairingError(pairingCodeOf(failure));
    }
    return validatePairingSnapshot(reply);
  };
  return Object.freeze({
    open: (connectionId: string) => call("tessary_pairing_view_open", "connectionId", connectionId),
    status: (viewId: string) => call("tessary_pairing_view_status", "viewId", viewId),
    start: (viewId: string) => call("tessary_pairing_start", "viewId", viewId),
    confirm: (viewId: string) => call("tessary_pairing_confirm", "viewId", viewId),
    close: (viewId: string) => call("tessary_pairing_view_close", "viewId", viewId),
  });
}
