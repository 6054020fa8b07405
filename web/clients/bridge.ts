// The page's one way to the native side: the only module that touches what the shell's page script
// injects. Clients take an `Invoke` as a parameter and never read globals, so that tests can hand
// them a double of the native side.

/** One object of camelCase argument names (`{}` for a command without arguments), or the bytes
 *  of a command that takes a raw body. */
export type InvokeArgs = Readonly<Record<string, unknown>> | Uint8Array;

/** Calls a native command. Resolves with its JSON value (null included), or an ArrayBuffer for a
 *  binary result; rejects with what the shell answered: a bare code string, the updater's `{code}`
 *  object, or the shell's refusal text. */
export type Invoke = (command: string, args: InvokeArgs) => Promise<unknown>;

/** What the shell's page script defines, as far as this module uses it. */
interface ShellEntry {
  invoke(command: string, args: InvokeArgs): Promise<unknown>;
  registerCallback(handler: (event: unknown) => void): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __VELTARO_SHELL__?: unknown;
    __veltaroIpc?: ShellEntry;
  }
}

/** Why a call made outside the shell fails: a readable text, never one of the clients' codes. */
export const OUTSIDE_SHELL_TEXT =
  "this page runs outside the desktop shell, so no command can be called";

function shellEntry(): ShellEntry | undefined {
  return typeof window === "undefined" ? undefined : window.__veltaroIpc;
}

/** Whether the page runs inside the desktop shell: its marker is exactly `true`. */
export function isDesktopShell(): boolean {
  return typeof window !== "undefined" && window.__VELTARO_SHELL__ === true;
}

/** Calls a command through the shell. Outside the shell it rejects at once and sends nothing. */
export const invoke: Invoke = (command, args) => {
  const entry = shellEntry();
  if (entry === undefined) {
    return Promise.reject(OUTSIDE_SHELL_TEXT);
  }
  return entry.invoke(command, args);
};

/** The shell's event callbacks, as its script defines them: a handler gets an id that an event
 *  listen names, and the shell calls it with each event delivered to that id. */
export function registerCallback(handler: (event: unknown) => void): number {
  const entry = shellEntry();
  if (entry === undefined) {
    throw new Error(OUTSIDE_SHELL_TEXT);
  }
  return entry.registerCallback(handler);
}

export function unregisterCallback(id: number): void {
  shellEntry()?.unregisterCallback(id);
}
