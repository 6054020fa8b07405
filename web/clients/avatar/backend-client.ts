// The page's handle on one native avatar backend session: opened once under a request key of the
// current sign-in, then status snapshots, the JPEG preview, a device connection and its
// microphone, voice attachments, and the close. Every answer is checked before it is used, and
// every failure is one code of the backend client's family.
import type { RequestKey } from "../auth/ports";
import type { Invoke } from "../bridge";
import { codeError } from "../errors";
import { matches, UUID_V4_PATTERN } from "../validate";
import type { NativeVoiceBackend } from "../voice-events/native-backend";
import {
  isBackendReference,
  isJpegPreview,
  isRequestKey,
  isStatusAnswer,
  isVoiceAttachmentStatus,
  type BackendReference,
  type BackendStatusSnapshot,
  type VoiceAttachmentStatus,
} from "./backend-records";
import { toBackendError, type AvatarBackendClientCode } from "./codes";

function fail(code: AvatarBackendClientCode): never {
  throw codeError(code);
}

const sameKey = (a: RequestKey, b: RequestKey) =>
  a.requestId === b.requestId && a.authEpoch === b.authEpoch;

function nothing(answer: unknown): void {
  if (answer !== null) {
    fail("avatar_backend_invalid_response");
  }
}

export class AvatarBackendClient implements NativeVoiceBackend {
  private reference: BackendReference | null = null;
  private closed = false;
  private device = false;
  private opening: { readonly key: RequestKey; readonly done: Promise<BackendReference> } | null =
    null;
  private closing: Promise<void> | null = null;

  constructor(
    private readonly invoke: Invoke,
    /** The page's current auth epoch. */
    private readonly currentEpoch: () => number,
  ) {}

  /** Opens the backend under `key`, which must be of the current epoch. The same key joins an
   *  open that is under way, and answers the reference it already gave. */
  open(key: RequestKey): Promise<BackendReference> {
    if (!isRequestKey(key) || key.authEpoch !== this.currentEpoch()) {
      return Promise.reject(codeError("avatar_backend_rejected"));
    }
    if (this.closed) {
      return Promise.reject(codeError("avatar_backend_busy"));
    }
    if (this.opening !== null) {
      return sameKey(this.opening.key, key)
        ? this.opening.done
        : Promise.reject(codeError("avatar_backend_busy"));
    }
    if (this.reference !== null) {
      return sameKey(this.reference, key)
        ? Promise.resolve(this.reference)
        : Promise.reject(codeError("avatar_backend_busy"));
    }
    const ownKey = Object.freeze({ requestId: key.requestId, authEpoch: key.authEpoch });
    const done = this.openWith(ownKey).finally(() => {
      this.opening = null;
    });
    this.opening = { key: ownKey, done };
    return done;
  }

  private async openWith(key: RequestKey): Promise<BackendReference> {
    try {
      const answer = await this.invoke("avatar_backend_open", {
        request: { schemaVersion: 1, ...key },
      });
      if (!isBackendReference(answer) || !sameKey(answer, key)) {
        fail("avatar_backend_invalid_response");
      }
      const reference = Object.freeze({ ...answer });
      if (this.currentEpoch() !== key.authEpoch) {
        // Opened for a sign-in that has moved on: nobody may use it, so it is closed again.
        await this.invoke("avatar_backend_close", { request: reference }).catch(() => undefined);
        fail("avatar_backend_stale");
      }
      this.reference = reference;
      return reference;
    } catch (failure) {
      throw toBackendError(failure);
    }
  }

  /** The backend's status snapshot. */
  status(): Promise<BackendStatusSnapshot> {
    return this.checked(async (reference) => {
      const answer = await this.invoke("avatar_backend_status", { request: reference });
      if (!isStatusAnswer(answer, reference)) {
        fail("avatar_backend_invalid_response");
      }
      return answer.snapshot;
    });
  }

  /** The backend's latest JPEG preview: no bytes, or one whole JPEG image. */
  jpeg(): Promise<Uint8Array> {
    return this.checked(async (reference) => {
      const answer = await this.invoke("avatar_backend_jpeg", { request: reference });
      if (!(answer instanceof ArrayBuffer) || !isJpegPreview(new Uint8Array(answer))) {
        fail("avatar_backend_invalid_response");
      }
      return new Uint8Array(answer);
    });
  }

  /** Hands the backend the device connection `connectionId`; the client then has a device. */
  async usbAttach(connectionId: string): Promise<void> {
    await this.checked(async (reference) => {
      if (!matches(connectionId, UUID_V4_PATTERN)) {
        fail("avatar_backend_rejected");
      }
      nothing(
        await this.invoke("avatar_backend_usb_attach", { request: { reference, connectionId } }),
      );
    });
    this.device = true;
  }

  /** Takes the device connection back; the client then has no device. */
  usbDetach(): Promise<void> {
    return this.unchecked(async (reference) => {
      nothing(await this.invoke("avatar_backend_usb_detach", { request: reference }));
      this.device = false;
    });
  }

  /** Starts or stops the device's microphone; needs a device. */
  microphone(active: boolean): Promise<void> {
    return this.unchecked(async (reference) => {
      if (typeof active !== "boolean" || !this.device) {
        fail("avatar_backend_rejected");
      }
      nothing(await this.invoke("avatar_backend_microphone", { request: { reference, active } }));
    });
  }

  /** Plays the voice session `key` (of the backend's epoch) on the backend. */
  voiceAttach(key: RequestKey): Promise<void> {
    return this.checked(async (reference) => {
      const request = voiceRequest(reference, key);
      nothing(await this.invoke("avatar_backend_voice_attach", { request }));
    });
  }

  /** The state of the voice session `key` on the backend. */
  voiceStatus(key: RequestKey): Promise<VoiceAttachmentStatus> {
    return this.checked(async (reference) => {
      const request = voiceRequest(reference, key);
      const answer = await this.invoke("avatar_backend_voice_status", { request });
      if (!isVoiceAttachmentStatus(answer, reference, request.key)) {
        fail("avatar_backend_invalid_response");
      }
      return answer;
    });
  }

  /** Ends the voice session `key` on the backend. Goes to the reference held even after the
   *  sign-in moved on (the backend must still let go of it); does nothing without one. */
  async voiceDetach(key: RequestKey): Promise<void> {
    const reference = this.reference;
    if (reference === null) {
      return;
    }
    try {
      const request = voiceRequest(reference, key);
      nothing(await this.invoke("avatar_backend_voice_detach", { request }));
    } catch (failure) {
      throw toBackendError(failure);
    }
  }

  /** Closes the backend: at once the client takes no more work and has no device; an open under
   *  way is waited for, then the backend it gave is closed. A second call joins a close that is
   *  running; after a failed close the reference is kept, so that the next call tries again. */
  close(): Promise<void> {
    this.closed = true;
    this.device = false;
    if (this.closing === null) {
      this.closing = this.closeHeld().finally(() => {
        this.closing = null;
      });
    }
    return this.closing;
  }

  private async closeHeld(): Promise<void> {
    await this.opening?.done.catch(() => undefined);
    const reference = this.reference;
    if (reference === null) {
      return;
    }
    try {
      nothing(await this.invoke("avatar_backend_close", { request: reference }));
    } catch (failure) {
      throw toBackendError(failure);
    }
    if (this.reference === reference) {
      this.reference = null;
    }
  }

  /** Whether a device is attached and the client not closed. */
  hasDevice(): boolean {
    return this.device && !this.closed;
  }

  // The held reference, while the client is open and the reference of the current epoch.
  private current(): BackendReference {
    const reference = this.reference;
    if (this.closed || reference === null || reference.authEpoch !== this.currentEpoch()) {
      fail("avatar_backend_stale");
    }
    return reference;
  }

  // An operation on the current reference.
  private async unchecked<T>(work: (reference: BackendReference) => Promise<T>): Promise<T> {
    try {
      return await work(this.current());
    } catch (failure) {
      throw toBackendError(failure);
    }
  }

  // An operation on the current reference whose outcome counts only while, after it, the client
  // is still open with the same reference of an unchanged epoch: else it is stale, whatever the
  // native side answered.
  private checked<T>(work: (reference: BackendReference) => Promise<T>): Promise<T> {
    return this.unchecked(async (reference) => {
      const stillCurrent = () => {
        if (this.current() !== reference) {
          fail("avatar_backend_stale");
        }
      };
      let result: T;
      try {
        result = await work(reference);
      } catch (failure) {
        stillCurrent();
        throw failure;
      }
      stillCurrent();
      return result;
    });
  }
}

// The request of a voice operation; the key must be a valid key of the reference's epoch.
function voiceRequest(
  reference: BackendReference,
  key: RequestKey,
): { reference: BackendReference; key: RequestKey } {
  if (!isRequestKey(key) || key.authEpoch !== reference.authEpoch) {
    fail("avatar_backend_rejected");
  }
  return { reference, key: { requestId: key.requestId, authEpoch: key.authEpoch } };
}
