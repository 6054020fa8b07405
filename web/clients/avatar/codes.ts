// The avatar side's codes as the page knows them: the catalog client's family, the catalog
// validator's one error, the backend client's family, and the codes a backend may report inside its
// status snapshots.
import { FamilyError, errorFamily, toCodeError, toFamilyError } from "../errors";
import { VOICE_EVENTS_NATIVE_CODES } from "../voice-events/codes";

// ---- the avatar pack ----

export const AVATAR_ASSETS_CODES = [
  "avatar_unavailable",
  "avatar_invalid_request",
  "avatar_catalog_invalid",
  "avatar_asset_invalid",
  "avatar_busy",
  "avatar_cancelled",
] as const;
export type AvatarAssetsCode = (typeof AVATAR_ASSETS_CODES)[number];

export class AvatarAssetsError extends FamilyError<AvatarAssetsCode> {
  override readonly name = "AvatarAssetsError";
}

export const AVATAR_ASSETS_FAMILY = errorFamily(AVATAR_ASSETS_CODES, "avatar_unavailable");

/** Any failure of the catalog client as an AvatarAssetsError. */
export function toAvatarAssetsError(failure: unknown): AvatarAssetsError {
  return toFamilyError(failure, AVATAR_ASSETS_FAMILY, AvatarAssetsError);
}

/** A catalog (or one entry) that breaks a rule. Its code is always "avatar_catalog_invalid";
 *  `rule` names the rule it broke, for tests only: it is never shown. */
export class LocalAvatarCatalogError extends FamilyError<"avatar_catalog_invalid"> {
  override readonly name = "LocalAvatarCatalogError";
  constructor(readonly rule: string) {
    super("avatar_catalog_invalid");
  }
}

// ---- the avatar backend ----

/** What every failure of the backend client becomes (as a plain error whose message is the
 *  code). */
export const AVATAR_BACKEND_CLIENT_CODES = [
  "avatar_backend_rejected",
  "avatar_backend_permission_denied",
  "avatar_backend_unavailable",
  "avatar_backend_busy",
  "avatar_backend_cleanup_pending",
  "avatar_backend_invalid_response",
  "avatar_backend_stale",
] as const;
export type AvatarBackendClientCode = (typeof AVATAR_BACKEND_CLIENT_CODES)[number];

export const AVATAR_BACKEND_FAMILY = errorFamily(
  AVATAR_BACKEND_CLIENT_CODES,
  "avatar_backend_unavailable",
);

/** Any failure of the backend client as a plain error of its family. */
export function toBackendError(failure: unknown): Error {
  return toCodeError(failure, AVATAR_BACKEND_FAMILY);
}

/** The codes a backend reports as its `error`, and as the `error` of a voice attachment. */
export const AVATAR_BACKEND_ERROR_CODES: readonly string[] = [
  "avatar_backend_permission_denied",
  "avatar_backend_heartbeat_failed",
  "avatar_backend_provider_failed",
  "avatar_backend_render_failed",
  "avatar_backend_cleanup_pending",
  "avatar_backend_cancelled",
  "avatar_backend_inference_failed",
  "avatar_backend_connection_failed",
  "avatar_backend_audio_failed",
  "avatar_backend_unavailable",
  ...VOICE_EVENTS_NATIVE_CODES,
];

/** The codes a backend reports as its `microphoneError`. */
export const AVATAR_MICROPHONE_ERROR_CODES: readonly string[] = [
  ...VOICE_EVENTS_NATIVE_CODES,
  "avatar_backend_usb_input_backlog",
  "avatar_backend_usb_input_failed",
  "avatar_backend_usb_input_drain_unverified",
  "avatar_backend_usb_input_drain_timeout",
  "avatar_backend_usb_input_ready_timeout",
  "avatar_backend_permission_denied",
];
