// The double's device link, for the USB, pairing and local media commands. By default it answers
// as this platform's client does, which has no USB transport: "tessary_platform_unsupported" after
// the checks that come first. Given a scripted device it answers as a device owner with an
// attached device would: a scan lists the scripted devices, a connect makes a connection, the
// pairing view and the local stream move through the phases the test sets, and the stream takes
// pictures, audio and producer reports while live. Tests can also make a command fail (a
// "tessary_local_busy" JPEG is a refusal for lack of credit), wait, or hold its calls until they
// release them.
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
  /** The picture a local stream negotiates (default 480 × 480 at 25 fps, 61440 bytes). */
  readonly localFormat?: LocalFormat;
}

export interface LocalFormat {
  readonly width: number;
  readonly height: number;
  readonly fps: number;
  readonly maxEncodedBytes: number;
}

export interface TessaryDeviceOptions {
  /** Who is signed in, for the connect's sign-in check; without it the user counts as signed in,
   *  as the USB panel exists only then. */
  readonly signIn?: SignInModel;
  /** An attached device; without it the commands answer as this platform does. */
  readonly scripted?: ScriptedDevice;
  /** The preview build, which takes test confirmations and producer reports (its capabilities
   *  report `tessaryTestConfirmation`); the shipped build refuses both. */
  readonly previewBuild?: boolean;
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

/** The local media commands the page calls. */
export const LOCAL_COMMANDS = [
  "tessary_usb_local_status",
  "tessary_usb_local_input",
  "tessary_usb_local_start",
  "tessary_usb_local_jpeg",
  "tessary_usb_local_audio_begin",
  "tessary_usb_local_pcm",
  "tessary_usb_local_test_confirm",
  "tessary_usb_producer_report",
] as const;

const MAX_JPEG_BYTES = 61_440;
const PCM_CHUNK_BYTES = 960;
const DEFAULT_LOCAL_FORMAT: LocalFormat = { width: 480, height: 480, fps: 25, maxEncodedBytes: MAX_JPEG_BYTES };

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

/** The local status of a port with no stream. */
function idleLocalStatus(): Record<string, unknown> {
  return {
    phase: "idle",
    connectionId: null,
    ticket: 0,
    width: 0,
    height: 0,
    fps: 0,
    maxEncodedBytes: 0,
    sentFrames: 0,
    deviceFrames: 0,
    playbackSamples: "0",
    microphonePackets: 0,
    audioReady: false,
    audioGeneration: 0,
    talking: false,
    microphoneAuthorized: false,
    problem: null,
  };
}

/** A producer report the scripted device took, with its receipt. */
export interface TakenReport {
  readonly ticket: number;
  readonly report: unknown;
  readonly receipt: number;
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
  /** The local status the scripted device reports; `setLocalPhase` moves it. */
  local: Record<string, unknown> = idleLocalStatus();
  /** The producer reports the scripted device took, in order. */
  readonly reports: TakenReport[] = [];
  private tickets = 0;
  /** Where the link's clock starts, which receipts count from. */
  private readonly linkStart = performance.now();
  private readonly failures = new Map<string, unknown[]>();
  private readonly delays = new Map<string, number>();
  private readonly holds = new Map<string, Hold>();

  constructor(
    double: NativeDouble,
    private readonly options: TessaryDeviceOptions = {},
  ) {
    for (const command of [...USB_COMMANDS, ...PAIRING_COMMANDS, ...LOCAL_COMMANDS]) {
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

  /** Moves the scripted stream to `phase`; once live it reports the scripted picture. */
  setLocalPhase(phase: string): void {
    if (this.local.connectionId === null) {
      throw new Error("native double: no local stream is started");
    }
    this.local.phase = phase;
    if (phase === "live") {
      Object.assign(this.local, this.options.scripted?.localFormat ?? DEFAULT_LOCAL_FORMAT);
    }
    if (phase === "closed") {
      Object.assign(this.local, { audioReady: false, talking: false });
    }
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
    if ((LOCAL_COMMANDS as readonly string[]).includes(call.command)) {
      return this.localAnswer(call, args);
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

  // The local commands' checks in their native order (window, preview build, sign-in, JPEG or
  // PCM size, then the transport: this platform's code, or the scripted device).
  private localAnswer(call: CallRecord, args: Record<string, unknown>): Answer {
    if (call.window !== "main") {
      return reject("tessary_pairing_inactive");
    }
    const { command } = call;
    if (
      (command === "tessary_usb_local_test_confirm" || command === "tessary_usb_producer_report") &&
      this.options.previewBuild !== true
    ) {
      return reject("tessary_media_permission_denied");
    }
    const synchronous = command === "tessary_usb_local_status" || command === "tessary_usb_local_input";
    if (!synchronous && !this.signedIn()) {
      return reject("tessary_login_required");
    }
    if (command === "tessary_usb_local_jpeg") {
      const size = (args.jpeg as readonly number[]).length;
      if (size === 0 || size > MAX_JPEG_BYTES) {
        return reject("tessary_local_invalid");
      }
    }
    if (command === "tessary_usb_local_pcm") {
      if ((args.pcm as readonly number[]).length !== PCM_CHUNK_BYTES) {
        return reject("tessary_local_invalid");
      }
      // This platform never opens the media session a chunk needs.
      if (this.options.scripted === undefined) {
        return reject("tessary_media_permission_denied");
      }
    }
    return this.options.scripted === undefined
      ? reject("tessary_platform_unsupported")
      : this.scriptedLocal(command, args);
  }

  private scriptedLocal(command: string, args: Record<string, unknown>): Answer {
    const local = this.local;
    if (command === "tessary_usb_local_status") {
      return value({ ...local });
    }
    if (command === "tessary_usb_local_start") {
      if (args.connectionId !== this.status.connectionId || this.status.connectionId === null) {
        return reject("tessary_stale_connection");
      }
      this.tickets += 1;
      this.local = {
        ...idleLocalStatus(),
        phase: "negotiating",
        connectionId: args.connectionId,
        ticket: this.tickets,
      };
      return value(this.status);
    }
    const streaming = args.connectionId === local.connectionId;
    const ticketed = command !== "tessary_usb_local_test_confirm" && command !== "tessary_usb_producer_report";
    if (!streaming || (ticketed && local.phase !== "live") || (!ticketed && args.ticket !== local.ticket)) {
      return reject("tessary_local_not_ready");
    }
    switch (command) {
      case "tessary_usb_local_input":
        return value(null);
      case "tessary_usb_local_jpeg":
        local.sentFrames = (local.sentFrames as number) + 1;
        local.deviceFrames = (local.deviceFrames as number) + 1;
        return value(this.status);
      case "tessary_usb_local_audio_begin":
        local.audioGeneration = (local.audioGeneration as number) + 1;
        local.audioReady = true;
        return value({ ...local });
      case "tessary_usb_local_pcm":
        local.playbackSamples = String(BigInt(local.playbackSamples as string) + BigInt(PCM_CHUNK_BYTES / 2));
        return value(this.status);
      case "tessary_usb_local_test_confirm":
        return local.phase === "consent" ? value(this.status) : reject("tessary_local_not_ready");
      default: {
        if (local.phase !== "live") {
          return reject("tessary_local_not_ready");
        }
        const receipt = Math.floor(performance.now() - this.linkStart);
        this.reports.push({ ticket: args.ticket as number, report: args.report, receipt });
        return value(receipt);
      }
    }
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
    if (this.local.connectionId === connectionId) {
      this.setLocalPhase("closed");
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
