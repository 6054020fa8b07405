// The device link's commands as the device panels and the output preview call them. Each checks
// what the page can check before it sends anything; every failure is a plain error whose message
// is a device code.
import { isDesktopShell, type Invoke } from "../bridge";
import { isCount, isSafeIntegerIn } from "../validate";
import { documentVisibility } from "../visibility";
import { deviceCodeOf, deviceError, ensureDevice } from "./codes";
import {
  IDLE_LOCAL_STATUS,
  isUsbConnected,
  validateLocalStatus,
  validateUsbStatus,
  type TessaryLocalStatus,
  type TessaryUsbStatus,
} from "./snapshots";

/** The frame rates a local stream is started at. */
export const LOCAL_FRAME_RATES = [20, 25, 30] as const;

const MAX_TICKET = 4_294_967_295;

/** Calls a device command; a rejection becomes the device code it normalises to. */
export async function invokeDevice(
  invoke: Invoke,
  command: string,
  args: Readonly<Record<string, unknown>> = {},
): Promise<unknown> {
  try {
    return await invoke(command, args);
  } catch (failure) {
    throw deviceError(deviceCodeOf(failure));
  }
}

export interface DeviceClientOptions {
  /** Whether the page runs inside the desktop shell; the bridge's marker unless a test says. */
  readonly inShell?: () => boolean;
  /** The document's visibility, as the producer report names it. */
  readonly visibility?: () => "visible" | "hidden";
}

export interface DeviceClient {
  usbStatus(): Promise<TessaryUsbStatus>;
  /** Outside the shell the idle status, without a call. */
  localStatus(): Promise<TessaryLocalStatus>;
  /** Starts the local stream on the connected device at 20, 25 or 30 frames per second and
   *  answers its connection id. */
  startLocal(avatarName: string, fps: number): Promise<string>;
  /** True when the device took the picture, false when it had no room for it now. */
  sendJpeg(connectionId: string, jpeg: Uint8Array): Promise<boolean>;
  /** Hands the producer's diagnostic to the native side, with the document's visibility added;
   *  answers the native receipt in milliseconds. */
  producerReport(
    connectionId: string,
    ticket: number,
    report: Readonly<Record<string, unknown>>,
  ): Promise<number>;
  disconnect(connectionId: string): Promise<void>;
  /** Confirms the test connection of the stream with `ticket` (preview builds only). */
  confirmTest(connectionId: string, ticket: number): Promise<void>;
}

export function createDeviceClient(
  invoke: Invoke,
  options: DeviceClientOptions = {},
): DeviceClient {
  const inShell = options.inShell ?? isDesktopShell;
  const visibility = options.visibility ?? documentVisibility;

  const client: DeviceClient = {
    async usbStatus() {
      return validateUsbStatus(await invokeDevice(invoke, "tessary_usb_status"));
    },

    async localStatus() {
      if (!inShell()) {
        return IDLE_LOCAL_STATUS;
      }
      return validateLocalStatus(await invokeDevice(invoke, "tessary_usb_local_status"));
    },

    async startLocal(avatarName, fps) {
      ensureDevice(
        (LOCAL_FRAME_RATES as readonly unknown[]).includes(fps),
        "tessary_local_invalid",
      );
      const status = await client.usbStatus();
      const { connectionId } = status;
      ensureDevice(
        connectionId !== null && isUsbConnected(status) && status.deviceId !== null,
        "tessary_local_not_ready",
      );
      await invokeDevice(invoke, "tessary_usb_local_start", { connectionId, avatarName, fps });
      return connectionId;
    },

    async sendJpeg(connectionId, jpeg) {
      try {
        await invokeDevice(invoke, "tessary_usb_local_jpeg", {
          connectionId,
          jpeg: Array.from(jpeg),
        });
        return true;
      } catch (failure) {
        if (deviceCodeOf(failure) === "tessary_local_busy") {
          return false;
        }
        throw failure;
      }
    },

    async producerReport(connectionId, ticket, report) {
      const receipt = await invokeDevice(invoke, "tessary_usb_producer_report", {
        connectionId,
        ticket,
        report: { ...report, visibility: visibility() },
      });
      ensureDevice(isCount(receipt), "tessary_diagnostic_receipt_invalid");
      return receipt;
    },

    async disconnect(connectionId) {
      await invokeDevice(invoke, "tessary_usb_disconnect", { connectionId });
    },

    async confirmTest(connectionId, ticket) {
      ensureDevice(isSafeIntegerIn(ticket, 1, MAX_TICKET), "tessary_local_invalid");
      await invokeDevice(invoke, "tessary_usb_local_test_confirm", { connectionId, ticket });
    },
  };
  return Object.freeze(client);
}
