// The native side as the sign-in client sees it: the exchange, the token store and the native
// sign-in session, each over one sign-in command and each answer checked before it is used.
import type { Invoke } from "../bridge";
import { invokeAuth, type EpochPorts } from "../page-services/epoch";
import {
  checkAuthReply,
  checkIdentity,
  fail,
  isTokenSyntax,
  type AuthIdentity,
  type AuthOperation,
  type AuthReply,
} from "./rules";

/** The argument of `auth_fetch`: one exchange of an operation of an auth epoch. */
export interface AuthRequestRecord {
  readonly schemaVersion: 1;
  readonly op: AuthOperation;
  readonly requestId: string;
  readonly authEpoch: number;
  /** The body's JSON text; null for `session`. */
  readonly bodyJson: string | null;
  /** The token for `session` and `logout`; null for the others. */
  readonly bearer: string | null;
}

export interface RequestKey {
  readonly requestId: string;
  readonly authEpoch: number;
}

export interface AuthPorts {
  /** One exchange with the sign-in service. */
  fetch(request: AuthRequestRecord): Promise<AuthReply>;
  /** Cancels a pending exchange (which then fails with "auth_cancelled"). */
  cancel(key: RequestKey): Promise<void>;
  readonly store: {
    /** The saved token, or null when none is saved. */
    load(): Promise<string | null>;
    /** Saves the token installed under the last epoch. */
    save(token: string): Promise<void>;
    clear(): Promise<void>;
  };
  readonly nativeSession: {
    /** A new epoch for an operation that signs in. */
    begin(): Promise<number>;
    /** A new epoch that drops the native sign-in. */
    invalidate(): Promise<number>;
    /** Has the native side verify `token` and install it with its identity, which must be the
     *  identity of `expectedSubject`. */
    install(authEpoch: number, token: string, expectedSubject: string): Promise<AuthIdentity>;
  };
}

export function createAuthPorts(invoke: Invoke, epochs: EpochPorts): AuthPorts {
  const nothing = () => undefined;
  return {
    fetch: async (request) => checkAuthReply(await invokeAuth(invoke, "auth_fetch", { request })),
    cancel: (key) => invokeAuth(invoke, "auth_cancel", { request: key }).then(nothing),
    store: {
      // A value without token syntax is a store that cannot be read: it is refused here, before the
      // sign-in client's own rule for a saved token could see it.
      load: async () => {
        const token = await invokeAuth(invoke, "auth_store_load");
        return token === null || isTokenSyntax(token) ? token : fail("auth_store_unavailable");
      },
      save: (token) =>
        invokeAuth(invoke, "auth_store_save", {
          request: { authEpoch: epochs.lastEpoch, token },
        }).then(nothing),
      clear: () => invokeAuth(invoke, "auth_store_clear").then(nothing),
    },
    nativeSession: {
      begin: () => epochs.begin(),
      invalidate: () => epochs.invalidate(),
      // Installing under an epoch that is no longer the page's last would bind the token to a
      // sign-in the page has already moved on from.
      install: async (authEpoch, token, expectedSubject) => {
        if (authEpoch !== epochs.lastEpoch) {
          fail("auth_stale_operation");
        }
        const identity = await invokeAuth(invoke, "auth_install", {
          request: { authEpoch, token, expectedSubject },
        });
        if (authEpoch !== epochs.lastEpoch) {
          fail("auth_stale_operation");
        }
        return checkIdentity(identity, expectedSubject);
      },
    },
  };
}
