// The double's device link, for the USB and pairing commands. By default it answers as this
// platform's client does, which has no USB transport: "tessary_platform_unsupported" after the
// checks that come first. Given a scripted device it answers as a device owner with an attached
// device would: a scan lists the scripted devices, a connect makes a connection, and the pairing
// view moves through the phases the test sets. Tests can also make a command fail, wait, or hold
// its calls until they release them.
import { randomUUID } from "node:crypto";
import { Hold, type CallRecord, type NativeDouble } from "./double";
import { invalidArgumentText, kindName, readerMessage } from "./shell-checks";
import type { SignInModel } from "./sign-in";
import { refuse, reject, value, type Answer } from "./wire";

export interface ScriptedDevice {
  /** What a scan lists, in order; each is labelled by its position. */
  readonly devices: ReadonlyArray<{ readonly id: string; readonly available: boolean }>;
  /** The phase a connection is in once made (default "pairing_required"). */
  readonly connectedPhase?: string;
}

export interface TessaryDeviceOptions {
  /** Who is signed in, for the connect's sign-in check; without it the user counts as signed in,
   *  as the USB panel exists only then. */
  readonly signIn?: SignInModel;
  /** An attached device; without it the commands answer as this platform does. */
  readonly scripted?: ScriptedDevice;
}

export const USB_COMMANDS = [
  "tessary_usb_status",
  "tessary_usb_scan",
  "tessary_usb_connect",
  "tessary_usb_disconnect",
] as const;

export const PAIRING_COMMANDS = [
  "tessary_pairing_view_open",
  "tessary_pairing_view_status",
  "tessary_pairing_start",
  "tessary_pairing_confirm",
  "tessary_pairing_view_close",
] as const;

/** The device id a scripted connection reports: "ESP-TARN", format "0100", serial 1. */
export const SCRIPTED_DEVICE_ID = "4553502d5441524e0100000000000001";

const CANONICAL_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const isCanonicalId = (v: unknown): v is string => typeof v === "string" && CANONICAL_ID.test(v);

/** The status of a link with nothing connected and nothing listed. */
function idleStatus(): Record<string, unknown> {
  return {
    schemaVersion: 1,
    phase: "idle",
    devices: [],
    connectionId: null,
    deviceId: null,
    bootId: null,
    backendAdvertised: false,
    pairedAdvertised: false,
    authorizedAdvertised: false,
    mediaEnabled: false,
    statusFrames: 0,
    logFrames: 0,
    problem: null,
  };
}

interface PairingView {
  readonly viewId: string;
  readonly connectionId: string;
  phase: string;
  code: readonly number[] | null;
}

export class TessaryDevice {
  /** The USB status the scripted device reports; tests may change it. */
  status: Record<string, unknown> = idleStatus();
  /** The scripted device's one pairing view, or null. */
  view: PairingView | null = null;
  private readonly failures = new Map<string, unknown[]>();
  private readonly delays = new Map<string, number>();
  private readonly holds = new Map<string, Hold>();

  constructor(
    double: NativeDouble,
    private readonly options: TessaryDeviceOptions = {},
  ) {
    for (const command of [...USB_COMMANDS, ...PAIRING_COMMANDS]) {
      double.on(command, async (call) => {
        const delay = this.delays.get(command);
        if (delay !== undefined) {
          await new Promise((resolve) => setTimeout(resolve, delay));
        }
        const hold = this.holds.get(command);
        if (hold !== undefined) {
          return hold.behaviour(call);
        }
        const failure = this.failures.get(command)?.shift();
        return failure !== undefined ? reject(failure) : this.answer(call);
      });
    }
  }

  /** The next `times` calls of `command` fail with `failure` (a code). */
  fail(command: string, failure: string, times = 1): this {
    const queued = this.failures.get(command) ?? [];
    queued.push(...Array.from({ length: times }, () => failure));
    this.failures.set(command, queued);
    return this;
  }

  /** Every later call of `command` is answered after `ms` milliseconds. */
  delay(command: string, ms: number): this {
    this.delays.set(command, ms);
    return this;
  }

  /** Holds every later call of `command` until the test releases it, with an answer of its own
   *  or with the device's (`hold.release(device.answer)`), until `unhold`. */
  hold(command: string): Hold {
    const hold = new Hold();
    this.holds.set(command, hold);
    return hold;
  }

  unhold(command: string): void {
    this.holds.delete(command);
  }

  /** Moves the scripted pairing view to `phase`, with the compare code's six digit codes. */
  setPairingPhase(phase: string, code: readonly number[] | null = null): void {
    if (this.view === null) {
      throw new Error("native double: no pairing view is open");
    }
    this.view.phase = phase;
    this.view.code = code;
  }

  /** What the device answers `call`, now. */
  readonly answer = (call: CallRecord): Answer => {
    let args = call.args as Record<string, unknown>;
    if ((PAIRING_COMMANDS as readonly string[]).includes(call.command)) {
      const key = call.command === "tessary_pairing_view_open" ? "connectionId" : "viewId";
      const read = readPairingRequest(args.request, key);
      if (typeof read !== "string") {
        return refuse(invalidArgumentText(call.command, "request", read.refusal));
      }
      args = { [key]: read };
    }
    return this.options.scripted === undefined
      ? this.platform(call)
      : this.scripted(call, this.options.scripted, args);
  };

  private signedIn(): boolean {
    return this.options.signIn?.signedIn ?? true;
  }

  // This platform's answers, in the order of the native checks.
  private platform(call: CallRecord): Answer {
    if (call.command.startsWith("tessary_pairing_") && call.window !== "main") {
      return reject("tessary_pairing_inactive");
    }
    if (call.command === "tessary_usb_connect" && !this.signedIn()) {
      return reject("tessary_login_required");
    }
    return reject("tessary_platform_unsupported");
  }

  private scripted(
    call: CallRecord,
    device: ScriptedDevice,
    args: Record<string, unknown>,
  ): Answer {
    switch (call.command) {
      case "tessary_usb_status":
        return value(this.status);
      case "tessary_usb_scan":
        this.status.devices = device.devices.map(({ id, available }, index) => ({
          id,
          label: `Tessary USB ${index + 1}`,
          available,
          known: false,
        }));
        return value(this.status);
      case "tessary_usb_connect":
        return this.connect(device, args.candidateId);
      case "tessary_usb_disconnect":
        return this.disconnect(args.connectionId);
    }
    if (call.window !== "main") {
      return reject("tessary_pairing_inactive");
    }
    if (call.command === "tessary_pairing_view_open") {
      return this.openView(args.connectionId);
    }
    const view = this.view;
    if (view === null || view.viewId !== args.viewId) {
      return reject("tessary_pairing_stale_view");
    }
    switch (call.command) {
      case "tessary_pairing_start":
        if (view.phase !== "ready") {
          return reject("tessary_owner_busy");
        }
        this.setPairingPhase("starting");
        break;
      case "tessary_pairing_confirm":
        if (view.phase !== "compare") {
          return reject("tessary_pairing_unavailable");
        }
        this.setPairingPhase("waiting_device");
        break;
      case "tessary_pairing_view_close":
        this.view = null;
        return value(viewSnapshot(view.viewId, "closed", null));
    }
    // A view whose connection is gone is no longer current.
    return view.connectionId === this.status.connectionId
      ? value(viewSnapshot(view.viewId, view.phase, view.code))
      : value(viewSnapshot(view.viewId, "inactive", null));
  }

  private connect(device: ScriptedDevice, candidateId: unknown): Answer {
    if (!this.signedIn()) {
      return reject("tessary_login_required");
    }
    if (!isCanonicalId(candidateId)) {
      return reject("tessary_invalid_selection");
    }
    const listed = (this.status.devices as Array<{ id: string; available: boolean }>).find(
      (entry) => entry.id === candidateId,
    );
    if (listed === undefined) {
      return reject("tessary_device_changed");
    }
    if (!listed.available) {
      return reject("tessary_device_in_use");
    }
    return this.link(device.connectedPhase ?? "pairing_required", randomUUID());
  }

  private disconnect(connectionId: unknown): Answer {
    if (!isCanonicalId(connectionId)) {
      return reject("tessary_invalid_selection");
    }
    if (connectionId !== this.status.connectionId) {
      return reject("tessary_stale_connection");
    }
    return this.link("closed", null);
  }

  /** The status of a link in `phase` with the connection `connectionId` (of the scripted device),
   *  or none. */
  private link(phase: string, connectionId: string | null): Answer {
    const connected = connectionId !== null;
    Object.assign(this.status, {
      phase,
      connectionId,
      deviceId: connected ? SCRIPTED_DEVICE_ID : null,
      bootId: connected ? "1" : null,
      backendAdvertised: connected,
    });
    return value(this.status);
  }

  private openView(connectionId: unknown): Answer {
    if (!isCanonicalId(connectionId)) {
      return reject("tessary_invalid_selection");
    }
    if (connectionId !== this.status.connectionId) {
      return reject("tessary_auth_changed");
    }
    // A newer view replaces the one before, which becomes stale.
    this.view = { viewId: randomUUID(), connectionId, phase: "ready", code: null };
    return value(viewSnapshot(this.view.viewId, "ready", null));
  }
}

/** The one text of a pairing command's `request`, read as the native record reader does: an object
 *  with exactly `key`, or an array of at most one value; else the reader's refusal. */
function readPairingRequest(request: unknown, key: string): string | { refusal: string } {
  let given: unknown;
  if (Array.isArray(request)) {
    if (request.length > 1) {
      return { refusal: `array of ${request.length} values for a record of 1 fields` };
    }
    given = request[0];
  } else if (typeof request === "object" && request !== null) {
    const unknown = Object.keys(request).find((name) => name !== key);
    if (unknown !== undefined) {
      return { refusal: `unknown key \`${unknown}\`` };
    }
    given = (request as Record<string, unknown>)[key];
  } else {
    return { refusal: `\`record\`: expected an object or an array, found ${kindName(request)}` };
  }
  if (given === undefined) {
    return { refusal: `missing key \`${key}\`` };
  }
  const message = readerMessage(key, "text", given);
  return message === undefined ? (given as string) : { refusal: message };
}

/** A pairing snapshot as the native side writes it: pairing only when ready, confirming and the
 *  code only when comparing. */
export function viewSnapshot(
  viewId: string,
  phase: string,
  code: readonly number[] | null,
): Record<string, unknown> {
  return {
    schemaVersion: 1,
    viewId,
    phase,
    canPair: phase === "ready",
    code: phase === "compare" ? code : null,
    confirmEnabled: phase === "compare",
  };
}
