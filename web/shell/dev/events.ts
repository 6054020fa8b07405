// Events between the page's windows, over the shell's event commands: listen with a page callback,
// unlisten by event id, and emit to one named window (the shell refuses emitting to every window).
import * as bridge from "../../clients/bridge";
import type { Invoke } from "../../clients/bridge";

/** A target as the shell reads it: every emit to the listening window, or only those addressed
 *  to one label. */
export type EventTarget = { readonly kind: "Any" } | { readonly kind: "AnyLabel"; readonly label: string };

/** What the shell hands a listener: the event's name, the listener's event id and the payload. */
export interface DeliveredEvent {
  readonly event: string;
  readonly id: number;
  readonly payload: unknown;
}

export type EventHandler = (event: DeliveredEvent) => void;

/** What the event functions work through: the bridge module, or a test's double of it. */
export interface EventPorts {
  readonly invoke: Invoke;
  registerCallback(handler: (event: unknown) => void): number;
  unregisterCallback(id: number): void;
}

export interface EventFunctions {
  /** Registers `handler` for `event`; answers the unlisten, which drops the page callback and
   *  tells the shell. */
  listen(event: string, handler: EventHandler, target?: string | EventTarget): Promise<() => Promise<void>>;
  emitTo(target: string | EventTarget, event: string, payload: unknown): Promise<void>;
}

function targetOf(target: string | EventTarget | undefined): EventTarget {
  if (target === undefined) {
    return { kind: "Any" };
  }
  return typeof target === "string" ? { kind: "AnyLabel", label: target } : target;
}

export function createEventFunctions(ports: EventPorts): EventFunctions {
  return {
    async listen(event, handler, target) {
      const callback = ports.registerCallback((delivered) => handler(delivered as DeliveredEvent));
      let eventId: unknown;
      try {
        eventId = await ports.invoke("plugin:event|listen", { event, target: targetOf(target), handler: callback });
      } catch (failure) {
        ports.unregisterCallback(callback);
        throw failure;
      }
      return async () => {
        ports.unregisterCallback(callback);
        await ports.invoke("plugin:event|unlisten", { event, eventId });
      };
    },
    async emitTo(target, event, payload) {
      await ports.invoke("plugin:event|emit_to", { target: targetOf(target), event, payload });
    },
  };
}

/** The page's event functions, over the bridge module. */
export const pageEvents: EventFunctions = createEventFunctions(bridge);
