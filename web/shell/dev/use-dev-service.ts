// The main shell's service of the developer window's requests: served while `enabled` (an identity
// inside the desktop shell), withdrawn when that ends or the shell goes. Each request reads the
// shell's values of the moment it arrives.
import { useEffect, useRef } from "react";
import { devBridge, type DevBridge } from "./dev-bridge";
import { createMainHandler, type MainHandlerPorts } from "./main-handler";

export function useDevRequestService(enabled: boolean, ports: MainHandlerPorts, bridge: DevBridge = devBridge): void {
  const latest = useRef(ports);
  useEffect(() => {
    latest.current = ports;
  });
  const { application } = ports;
  useEffect(() => {
    if (!enabled) {
      return undefined;
    }
    const now = () => latest.current;
    return bridge.serveDevRequests(
      createMainHandler({
        isAuthenticated: () => now().isAuthenticated(),
        epoch: () => now().epoch(),
        request: (...request) => now().request(...request),
        // One identity, one conversation handle: a new handle serves anew.
        application,
        memoryDebug: () => now().memoryDebug(),
        wiring: () => now().wiring(),
      }),
    );
  }, [enabled, application, bridge]);
}
