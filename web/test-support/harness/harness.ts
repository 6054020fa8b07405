// What the harness page offers the browser tests, on `window.harness`.
import type { InvokeArgs } from "../../clients/bridge";

export interface Harness {
  /** The page bridge as page clients use it. */
  readonly bridge: {
    isDesktopShell(): boolean;
    invoke(command: string, args: InvokeArgs): Promise<unknown>;
    registerCallback(handler: (event: unknown) => void): number;
    unregisterCallback(id: number): void;
  };
  /** The mount the location hash chose, or null. */
  readonly mounted: string | null;
}

declare global {
  interface Window {
    harness: Harness;
  }
}
