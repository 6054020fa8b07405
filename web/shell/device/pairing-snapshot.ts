// The pairing view as the page reads it: its phases, the codes a pairing failure ends as, and the
// check of the snapshot every pairing command answers.
import { errorFamily, normaliseFailure } from "../../clients/errors";
import { CANONICAL_ID_PATTERN, hasExactKeys, matches } from "../../clients/validate";

export const PAIRING_PHASES = [
  "unavailable",
  "ready",
  "starting",
  "handshake",
  "compare",
  "waiting_device",
  "saving",
  "complete",
  "uncertain",
  "record_exists",
  "rate_limited",
  "device_not_ready",
  "failed",
  "cancelling",
  "cancelled",
  "inactive",
  "closed",
  "authenticating",
  "activating",
  "auth_verified",
  "session_active",
] as const;
export type PairingPhase = (typeof PAIRING_PHASES)[number];

/** The codes a pairing failure keeps; anything else is "tessary_pairing_unavailable". */
export const PAIRING_CODES = [
  "tessary_owner_busy",
  "tessary_login_required",
  "tessary_auth_changed",
  "tessary_pairing_inactive",
  "tessary_pairing_identity_invalid",
  "tessary_pairing_stale_view",
  "tessary_pairing_unavailable",
  "tessary_platform_unsupported",
  "tessary_invalid_selection",
  "tessary_pairing_rpc_unregistered",
  "tessary_pairing_timeout",
  "tessary_pairing_transport_failed",
  "tessary_pairing_cleanup_required",
] as const;
export type PairingCode = (typeof PAIRING_CODES)[number];

export const PAIRING_FAMILY = errorFamily(PAIRING_CODES, "tessary_pairing_unavailable");

/** Raised by the page only: a reply that is no pairing snapshot (it normalises to
 *  "tessary_pairing_unavailable"), and a view that could not be confirmed closed. */
export type PairingPageCode = "tessary_pairing_snapshot_invalid" | "tessary_pairing_cleanup_unconfirmed";

/** A pairing failure: a plain error whose message is the code. */
export function pairingError(code: PairingCode | PairingPageCode): Error {
  return new Error(code);
}

/** The pairing code of any failure (the family's normalisation). */
export function pairingCodeOf(failure: unknown): PairingCode {
  return normaliseFailure(failure, PAIRING_FAMILY);
}

export interface TessaryPairingSnapshot {
  readonly schemaVersion: 1;
  readonly viewId: string;
  readonly phase: PairingPhase;
  /** True exactly in "ready". */
  readonly canPair: boolean;
  /** The six ASCII digit codes (48 to 57) in "compare"; null in every other phase. */
  readonly code: readonly number[] | null;
  /** True exactly in "compare". */
  readonly confirmEnabled: boolean;
}

const SNAPSHOT_KEYS = ["schemaVersion", "viewId", "phase", "canPair", "code", "confirmEnabled"];
const CODE_DIGITS = 6;
const DIGIT_0 = 48;
const DIGIT_9 = 57;

const isDigitCode = (value: unknown): value is number =>
  Number.isInteger(value) && (value as number) >= DIGIT_0 && (value as number) <= DIGIT_9;

/** The answer of a pairing command, as a frozen copy; anything else fails with
 *  "tessary_pairing_snapshot_invalid". */
export function validatePairingSnapshot(value: unknown): TessaryPairingSnapshot {
  if (!hasExactKeys(value, SNAPSHOT_KEYS)) {
    throw pairingError("tessary_pairing_snapshot_invalid");
  }
  const { viewId, phase, canPair, code, confirmEnabled } = value;
  const compare = phase === "compare";
  const valid =
    value.schemaVersion === 1 &&
    matches(viewId, CANONICAL_ID_PATTERN) &&
    (PAIRING_PHASES as readonly unknown[]).includes(phase) &&
    canPair === (phase === "ready") &&
    confirmEnabled === compare &&
    (compare
      ? Array.isArray(code) && code.length === CODE_DIGITS && code.every(isDigitCode)
      : code === null);
  if (!valid) {
    throw pairingError("tessary_pairing_snapshot_invalid");
  }
  return Object.freeze({
    schemaVersion: 1,
    viewId,
    phase: phase as PairingPhase,
    canPair,
    code: compare ? Object.freeze([...(code as number[])]) : null,
    confirmEnabled,
  });
}

/** The compare code as the user reads it: six digits. */
export function pairingCodeText(code: readonly number[]): string {
  return String.fromCharCode(...code);
}
