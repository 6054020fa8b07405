// The shell's events between windows, in the double: listeners kept per window label (the label of
// the page whose call arrived, never anything the page sends), an emit delivered only to listeners
// of the window it names, as {event, id, payload} to the page callback the listener named, and a
// window's listeners dropped when its page loads a new document or closes. Pages receive
// deliveries through the sink attached for their label. Every double has one.
import type { Invoke } from "../../clients/bridge";
import type { CallRecord, NativeDouble } from "./double";
import { inProcessInvoke } from "./in-process";
import { refuse, value, type Answer } from "./wire";

/** What the shell hands a page callback. */
export interface DeliveredRecord {
  readonly event: string;
  readonly id: number;
  readonly payload: unknown;
}

/** Hands one delivery to the page of a window: the callback id and the event record. */
export type DeliverySink = (handler: number, record: DeliveredRecord) => void;

interface Listener {
  readonly window: string;
  readonly event: string;
  /** Only emits addressed to this label reach it; none: any emit to its window. */
  readonly label: string | undefined;
  readonly handler: number;
}

// The shell's refusal texts for event calls it cannot take.
const EVENT_NAME_TEXT = "an event name is 1 to 256 of a-z, A-Z, 0-9, -, /, : and _";
const LISTEN_TARGET_TEXT = 'an event target is {kind "Any"} or {kind "AnyLabel", label}';
const EMIT_TARGET_TEXT = 'an event is emitted to {kind "AnyLabel", label}';

const EVENT_NAME = /^[A-Za-z0-9\-/:_]{1,256}$/;

const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === "object" && v !== null && !Array.isArray(v);

/** The label a target names; null for {kind "Any"}; undefined for no target the shell takes. */
function targetLabel(target: unknown): string | null | undefined {
  if (!isRecord(target)) {
    return undefined;
  }
  const keys = Object.keys(target).length;
  if (target.kind === "Any" && keys === 1) {
    return null;
  }
  if (target.kind === "AnyLabel" && typeof target.label === "string" && target.label !== "" && keys === 2) {
    return target.label;
  }
  return undefined;
}

export class WindowEvents {
  /** By event id, which grows with each listen. */
  private readonly listeners = new Map<number, Listener>();
  private nextId = 1;
  private readonly sinks = new Map<string, DeliverySink>();

  constructor(double: NativeDouble) {
    double.on("plugin:event|listen", (call) => this.listen(call));
    double.on("plugin:event|unlisten", (call) => this.unlisten(call));
    double.on("plugin:event|emit_to", (call) => this.emitTo(call));
  }

  /** Delivers the events of the window labelled `label` through `sink` from now on. */
  attach(label: string, sink: DeliverySink): void {
    this.sinks.set(label, sink);
  }

  /** The window's page has gone (a new document, or the window itself): its listeners go too. */
  forget(label: string): void {
    for (const [id, listener] of this.listeners) {
      if (listener.window === label) {
        this.listeners.delete(id);
      }
    }
  }

  /** How many listeners a window has (every window's without a label). */
  listenerCount(label?: string): number {
    return [...this.listeners.values()].filter((l) => label === undefined || l.window === label).length;
  }

  private listen(call: CallRecord): Answer {
    const args = call.args as Record<string, unknown>;
    if (typeof args.event !== "string" || !EVENT_NAME.test(args.event)) {
      return refuse(EVENT_NAME_TEXT);
    }
    const label = targetLabel(args.target);
    if (label === undefined) {
      return refuse(LISTEN_TARGET_TEXT);
    }
    const id = this.nextId++;
    this.listeners.set(id, {
      window: call.window,
      event: args.event,
      label: label ?? undefined,
      handler: args.handler as number,
    });
    return value(id);
  }

  private unlisten(call: CallRecord): Answer {
    const args = call.args as Record<string, unknown>;
    if (typeof args.event !== "string" || !EVENT_NAME.test(args.event)) {
      return refuse(EVENT_NAME_TEXT);
    }
    const listener = this.listeners.get(args.eventId as number);
    // A window removes only its own listeners; an unknown id is no failure.
    if (listener !== undefined && listener.window === call.window && listener.event === args.event) {
      this.listeners.delete(args.eventId as number);
    }
    return value(null);
  }

  private emitTo(call: CallRecord): Answer {
    const args = call.args as Record<string, unknown>;
    if (typeof args.event !== "string" || !EVENT_NAME.test(args.event)) {
      return refuse(EVENT_NAME_TEXT);
    }
    const label = targetLabel(args.target);
    if (typeof label !== "string") {
      return refuse(EMIT_TARGET_TEXT);
    }
    const payload = args.payload === undefined ? null : args.payload;
    const sink = this.sinks.get(label);
    for (const [id, listener] of this.listeners) {
      if (listener.window !== label || listener.event !== args.event || (listener.label ?? label) !== label) {
        continue;
      }
      // Each page gets its own copy, as it would parse its own.
      sink?.(listener.handler, { event: listener.event, id, payload: structuredClone(payload) });
    }
    return value(null);
  }
}

/** A window's page for unit tests: the invoke of its label and the page callbacks the shell's page
 *  script keeps, with deliveries handed over after the emitting call's own turn, as a page would
 *  run them. */
export class InProcessWindow {
  readonly invoke: Invoke;
  private readonly callbacks = new Map<number, (event: unknown) => void>();
  private nextCallback = 1;

  constructor(double: NativeDouble, readonly label: string) {
    this.invoke = inProcessInvoke(double, label);
    double.windowEvents.attach(label, (handler, record) =>
      queueMicrotask(() => this.callbacks.get(handler)?.(record)),
    );
  }

  registerCallback = (handler: (event: unknown) => void): number => {
    const id = this.nextCallback++;
    this.callbacks.set(id, handler);
    return id;
  };

  unregisterCallback = (id: number): void => {
    this.callbacks.delete(id);
  };

  /** How many page callbacks are registered. */
  get callbackCount(): number {
    return this.callbacks.size;
  }
}
