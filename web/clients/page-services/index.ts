// The page service record: built once by the main view and kept for its life. It holds the auth
// epoch the page was last handed, the sign-in client over the native ports, the service API
// transport that only a signed-in page may use, the output flag of direct conversations, the text
// events client and the factories of the voice events clients.
import type { Invoke } from "../bridge";
import { AuthClient } from "../auth/auth-client";
import { createAuthPorts } from "../auth/ports";
import { TextEventsPageClient } from "../text-events/client";
import { VoiceEventsPageClient, type MicrophoneSource } from "../voice-events/client";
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
  /** Registers what a sign-out ends first, while the service still takes the sign-in's token
   *  (the conversation, with the confirmed close of its session); answers the function that
   *  unregisters it. */
  endBeforeSignOut(end: () => Promise<void>): () => void;
  readonly transport: ServiceTransport;
  /** The transport's request for panels that pass null when they have no body. */
  readonly requestAdaptor: ServiceRequest;
  /** The text events client of meeting agents' turns. */
  readonly textEvents: TextEventsPageClient;
  /** A voice events client of the meeting's agent sessions: its keys are agent user ids. */
  voiceEventsForMeeting(meetingNumber: string): VoiceEventsPageClient;
  /** A voice events client of the agent's direct sessions with the model: its keys are
   *  direct-session ids. It keeps the `nativeBackend` of the moment it was made. */
  voiceEventsForDirect(
    agentUserId: string,
    modelId: string,
    microphoneSource?: MicrophoneSource,
  ): VoiceEventsPageClient;
}

export const NATIVE_INTEGRATION = "native transport ready";

// The longest a sign-out waits for what it ends first: a close request's own deadline (15 s) and
// the 15 s of polls that confirm it. A close still unconfirmed by then is given up; the sign-out
// goes on.
export const END_BEFORE_SIGN_OUT_MS = 30_000;

export function createPageServices(
  invoke: Invoke,
  { nativeAvatarBackend = false }: PageServicesOptions = {},
): PageServices {
  const epochs = createEpochPorts(invoke);
  const enders = new Set<{ readonly end: () => Promise<void> }>();
  // Two sign-outs at once wait for the same ending.
  let ending: Promise<void> | null = null;
  const endAll = async () => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, END_BEFORE_SIGN_OUT_MS);
    });
    const ends = [...enders].map(({ end }) => {
      try {
        return end().catch(() => undefined);
      } catch {
        return Promise.resolve();
      }
    });
    try {
      await Promise.race([Promise.all(ends), limit]);
    } finally {
      clearTimeout(timer);
    }
  };
  const beforeSignOut = () => {
    ending ??= endAll().finally(() => {
      ending = null;
    });
    return ending;
  };
  const provider = new AuthClient(createAuthPorts(invoke, epochs), {
    integration: NATIVE_INTEGRATION,
    beforeSignOut,
  });
  const authEpoch = () => epochs.lastEpoch;
  const authenticated = () => provider.getState().state === "authenticated";
  const transport = createServiceTransport({
    invoke,
    getEpoch: authEpoch,
    isAuthenticated: authenticated,
    // A dead token is not tried again: the page signs out and asks the user to sign in anew.
    notAuthenticated: () => provider.expireSession(),
  });
  let nativeBackend = nativeAvatarBackend === true;
  // What every voice events client of the page is given.
  const voicePorts = { invoke, getEpoch: authEpoch, authenticated, request: transport.request };
  return {
    get lastEpoch() {
      return epochs.lastEpoch;
    },
    authEpoch,
    get nativeBackend() {
      return nativeBackend;
    },
    setNativeAvatarBackend(flag) {
      nativeBackend = flag === true;
    },
    provider,
    endBeforeSignOut(end) {
      const entry = { end };
      enders.add(entry);
      return () => {
        enders.delete(entry);
      };
    },
    transport,
    requestAdaptor: transport.requestAllowingNull,
    textEvents: new TextEventsPageClient({ invoke, getEpoch: authEpoch, authenticated }),
    voiceEventsForMeeting: (meetingNumber) =>
      new VoiceEventsPageClient({
        ...voicePorts,
        resolve: (agentUserId) => ({ meetingNumber, agentUserId }),
      }),
    voiceEventsForDirect: (agentUserId, modelId, microphoneSource = "host") =>
      new VoiceEventsPageClient({
        ...voicePorts,
        resolve: (sessionId) => ({ sessionId, agentUserId, modelId }),
        microphoneSource,
        nativeBackend,
      }),
  };
}
