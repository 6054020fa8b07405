// The page service record: built once by the main view and kept for its life. It holds the auth
// epoch the page was last handed, the sign-in client over the native ports, the service API
// transport that only a signed-in page may use, and the output flag of direct conversations.
import type { Invoke } from "../bridge";
import { AuthClient } from "../auth/auth-client";
import { createAuthPorts } from "../auth/ports";
import { createEpochPorts } from "./epoch";
import { createServiceTransport, type ServiceRequest, type ServiceTransport } from "./transport";

export interface PageServicesOptions {
  /** Whether direct conversations start out played by the native avatar backend. */
  readonly nativeAvatarBackend?: boolean;
}

export interface PageServices {
  /** The last auth epoch handed out by `auth_begin` or `auth_invalidate`; 0 before the first. */
  readonly lastEpoch: number;
  /** The same, for clients that take it as a function. */
  authEpoch(): number;
  /** Whether voice sessions of direct conversations are played by the native avatar backend. */
  readonly nativeBackend: boolean;
  /** Sets `nativeBackend`: only the value true turns it on. */
  setNativeAvatarBackend(flag: unknown): void;
  readonly provider: AuthClient;
  readonly transport: ServiceTransport;
  /** The transport's request for panels that pass null when they have no body. */
  readonly requestAdaptor: ServiceRequest;
}

export const NATIVE_INTEGRATION = "native transport ready";

export function createPageServices(
  invoke: Invoke,
  { nativeAvatarBackend = false }: PageServicesOptions = {},
): PageServices {
  const epochs = createEpochPorts(invoke);
  const provider = new AuthClient(createAuthPorts(invoke, epochs), {
    integration: NATIVE_INTEGRATION,
  });
  const transport = createServiceTransport({
    invoke,
    getEpoch: () => epochs.lastEpoch,
    isAuthenticated: () => provider.getState().state === "authenticated",
  });
  let nativeBackend = nativeAvatarBackend === true;
  return {
    get lastEpoch() {
      return epochs.lastEpoch;
    },
    authEpoch: () => epochs.lastEpoch,
    get nativeBackend() {
      return nativeBackend;
    },
    setNativeAvatarBackend(flag) {
      nativeBackend = flag === true;
    },
    provider,
    transport,
    requestAdaptor: transport.requestAllowingNull,
  };
}
