// The device link's codes as the page knows them: every failure of a device command is one of these.
import { errorFamily, normaliseFailure } from "../errors";

export const DEVICE_CODES = [
  "tessary_owner_unavailable",
  "tessary_owner_busy",
  "tessary_owner_timeout",
  "tessary_invalid_selection",
  "tessary_device_in_use",
  "tessary_registry_version",
  "tessary_ownership_changed",
  "tessary_registry_unavailable",
  "tessary_handshake_timeout",
  "tessary_device_changed",
  "tessary_connection_lost",
  "tessary_protocol_invalid",
  "tessary_platform_unsupported",
  "tessary_discovery_failed",
  "tessary_discovery_limit",
  "tessary_device_ambiguous",
  "tessary_auth_changed",
  "tessary_stale_connection",
  "tessary_connection_active",
  "tessary_service_unavailable",
  "tessary_service_timeout",
  "tessary_login_required",
  "tessary_media_permission_denied",
  "tessary_media_unavailable",
  "tessary_local_fps_unsupported",
  "tessary_local_caps_rejected",
  "tessary_local_start_rejected",
  "tessary_local_caps_timeout",
  "tessary_local_start_timeout",
  "tessary_local_invalid",
  "tessary_local_busy",
  "tessary_local_timeout",
  "tessary_local_not_ready",
] as const;
export type DeviceCode = (typeof DEVICE_CODES)[number];

export const DEVICE_FAMILY = errorFamily(DEVICE_CODES, "tessary_owner_unavailable");

/** Codes only the page raises: a malformed USB status, and a producer report receipt that is no
 *  count. Panels show them through `deviceOutputFailure`, which reads them as
 *  "tessary_owner_unavailable". */
export const DEVICE_PAGE_CODES = [
  "tessary_snapshot_invalid",
  "tessary_diagnostic_receipt_invalid",
] as const;
export type DevicePageCode = (typeof DEVICE_PAGE_CODES)[number];

/** A failure of the device family: a plain error whose message is the code. */
export function deviceError(code: DeviceCode | DevicePageCode): Error {
  return new Error(code);
}

/** Throws the device failure `code` unless `condition` holds. */
export function ensureDevice(
  condition: boolean,
  code: DeviceCode | DevicePageCode,
): asserts condition {
  if (!condition) {
    throw deviceError(code);
  }
}

/** The device code of any failure (the family's normalisation). */
export function deviceCodeOf(failure: unknown): DeviceCode {
  return normaliseFailure(failure, DEVICE_FAMILY);
}
