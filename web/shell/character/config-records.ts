// The records of a character's stored setting as the page reads and writes them: the OC text rule,
// the stored configuration, the save request and the revision history. Every validator returns a
// new frozen record and throws a plain error whose message is its code.
import { codeError } from "../../clients/errors";
import { characterById, isRealtimeModelId, type RealtimeModelId } from "../../clients/shared-data";
import {
  UUID_V4_PATTERN,
  ensure,
  hasExactKeys,
  hasLoneSurrogate,
  hasNul,
  isCount,
  isPositiveCount,
  matches,
  utf8Length,
} from "../../clients/validate";
import { voicesOfModel } from "../../conversation/model-catalog";

/** Every code the character settings report. */
export type CharacterConfigCode =
  | "character_config_invalid"
  | "character_config_too_large"
  | "character_config_catalog_unavailable"
  | "character_config_load_failed"
  | "character_config_conflict"
  | "character_config_save_unconfirmed"
  | "character_config_revision_unavailable"
  | "character_config_stale";

export const CONFIG_INVALID = "character_config_invalid";
export const CONFIG_TOO_LARGE = "character_config_too_large";

/** The most UTF-8 bytes an OC text may have. */
export const MAX_OC_BYTES = 15_360;
/** The most UTF-8 bytes a configuration or a save request may have as compact JSON. */
export const MAX_CONFIG_BYTES = 16_384;
/** The most revisions a history lists. */
export const MAX_HISTORY_REVISIONS = 64;

const VOICE_PATTERN = /^[a-zA-Z0-9_]{1,96}$/;

/** A stored setting: revision 0 (and `updatedAt` 0) is the service's built-in one, never saved.
 *  `updatedAt` is in milliseconds since 1970. */
export interface CharacterConfiguration {
  readonly schemaVersion: 1;
  readonly characterId: string;
  readonly modelId: RealtimeModelId;
  readonly revision: number;
  readonly instructions: string;
  readonly voiceId: string;
  readonly updatedAt: number;
}

export interface ConfigurationSaveRequest {
  readonly schemaVersion: 1;
  readonly requestId: string;
  readonly expectedRevision: number;
  readonly instructions: string;
  readonly voiceId: string;
}

export interface RevisionEntry {
  readonly revision: number;
  readonly updatedAt: number;
}

export interface RevisionHistory {
  readonly schemaVersion: 1;
  readonly characterId: string;
  readonly modelId: RealtimeModelId;
  /** Newest first. */
  readonly revisions: readonly RevisionEntry[];
}

/** Whether `value` is an OC text: a string with something other than white space, no NUL, no
 *  surrogate without its pair, and at most 15,360 bytes in UTF-8. */
export function isOcText(value: unknown): value is string {
  return (
    typeof value === "string" &&
    value.trim() !== "" &&
    !hasNul(value) &&
    !hasLoneSurrogate(value) &&
    utf8Length(value) <= MAX_OC_BYTES
  );
}

/** Throws "character_config_invalid" unless `condition` holds. */
export function invalid(condition: boolean): asserts condition {
  ensure(condition, CONFIG_INVALID);
}

const isVoiceOf = (modelId: string, voiceId: unknown): voiceId is string =>
  matches(voiceId, VOICE_PATTERN) && voicesOfModel(modelId).includes(voiceId);

const compactBytes = (value: unknown): number => utf8Length(JSON.stringify(value));

/** A stored setting as the configuration routes answer it: "character_config_invalid" for any
 *  other shape, "character_config_too_large" for one above 16,384 bytes. */
export function validateCharacterConfiguration(value: unknown): CharacterConfiguration {
  invalid(
    hasExactKeys(value, [
      "schemaVersion",
      "characterId",
      "modelId",
      "revision",
      "instructions",
      "voiceId",
      "updatedAt",
    ]),
  );
  const { schemaVersion, characterId, modelId, revision, instructions, voiceId, updatedAt } = value;
  invalid(
    schemaVersion === 1 &&
      typeof characterId === "string" &&
      characterById(characterId) !== undefined &&
      isRealtimeModelId(modelId) &&
      isCount(revision) &&
      isCount(updatedAt) &&
      (revision === 0) === (updatedAt === 0) &&
      isOcText(instructions) &&
      isVoiceOf(modelId, voiceId),
  );
  const record: CharacterConfiguration = {
    schemaVersion: 1,
    characterId,
    modelId,
    revision,
    instructions,
    voiceId,
    updatedAt,
  };
  if (compactBytes(record) > MAX_CONFIG_BYTES) {
    throw codeError(CONFIG_TOO_LARGE);
  }
  return Object.freeze(record);
}

/** A save request as the page sends it for `modelId`, whose voice list the voice must be in;
 *  "character_config_invalid" for anything else. */
export function validateSaveRequest(value: unknown, modelId: string): ConfigurationSaveRequest {
  invalid(
    hasExactKeys(value, ["schemaVersion", "requestId", "expectedRevision", "instructions", "voiceId"]),
  );
  const { schemaVersion, requestId, expectedRevision, instructions, voiceId } = value;
  invalid(
    schemaVersion === 1 &&
      matches(requestId, UUID_V4_PATTERN) &&
      isCount(expectedRevision) &&
      isOcText(instructions) &&
      isVoiceOf(modelId, voiceId),
  );
  const request: ConfigurationSaveRequest = {
    schemaVersion: 1,
    requestId,
    expectedRevision,
    instructions,
    voiceId,
  };
  invalid(compactBytes(request) <= MAX_CONFIG_BYTES);
  return Object.freeze(request);
}

function revisionEntryOf(value: unknown): RevisionEntry {
  invalid(hasExactKeys(value, ["revision", "updatedAt"]));
  const { revision, updatedAt } = value;
  invalid(isPositiveCount(revision) && isPositiveCount(updatedAt));
  return Object.freeze({ revision, updatedAt });
}

/** The saved revisions of a setting, newest first; "character_config_invalid" for anything
 *  else. */
export function validateRevisionHistory(value: unknown): RevisionHistory {
  invalid(hasExactKeys(value, ["schemaVersion", "characterId", "modelId", "revisions"]));
  const { schemaVersion, characterId, modelId, revisions } = value;
  invalid(
    schemaVersion === 1 &&
      typeof characterId === "string" &&
      characterById(characterId) !== undefined &&
      isRealtimeModelId(modelId) &&
      voicesOfModel(modelId).length > 0 &&
      Array.isArray(revisions) &&
      revisions.length <= MAX_HISTORY_REVISIONS,
  );
  const entries = Array.from(revisions as readonly unknown[], revisionEntryOf);
  invalid(entries.every((entry, i) => i === 0 || entry.revision < entries[i - 1]!.revision));
  return Object.freeze({
    schemaVersion: 1,
    characterId,
    modelId,
    revisions: Object.freeze(entries),
  });
}
