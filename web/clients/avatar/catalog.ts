// The avatar pack's catalog as the page takes it: checked by the same rules the native side loads
// it by, so that the page never uses an entry the native side would refuse to read, and frozen
// whole once it passes. Also the asset profile the model loader is given for an entry.
import { LocalAvatarCatalogError } from "./codes";
import { isSafeIntegerIn, plainDataArray, plainDataValues } from "../validate";

export type AvatarDistribution = "private-local-only" | "redistributable";
export type VrmMetaVersion = "0" | "1";

export interface AvatarCatalogEntry {
  readonly assetId: string;
  readonly assetRevision: number;
  readonly displayName: string;
  readonly distribution: AvatarDistribution;
  readonly vrm: {
    readonly relativePath: string;
    readonly byteLength: number;
    readonly sha256: string;
    readonly metaVersion: VrmMetaVersion;
  };
  readonly motion: { readonly state: "unconfigured" };
}

export interface AvatarCatalog {
  readonly schemaVersion: 1;
  readonly defaultAssetId: string | null;
  readonly avatars: readonly AvatarCatalogEntry[];
}

/** What the model loader checks a model against. */
export interface AvatarAssetProfile {
  readonly schemaVersion: 1;
  readonly profileId: string;
  readonly vrmHash: string;
  readonly expectedMetaVersion: VrmMetaVersion;
}

export const MAX_AVATARS = 16;
export const MIN_MODEL_BYTES = 20;
export const MAX_MODEL_BYTES = 134_217_728;
export const MAX_TOTAL_MODEL_BYTES = 536_870_912;
const MAX_REVISION = 4_294_967_295;
const MAX_DISPLAY_NAME_UNITS = 80;

const CATALOG_KEYS = ["schemaVersion", "defaultAssetId", "avatars"];
const ENTRY_KEYS = ["assetId", "assetRevision", "displayName", "distribution", "vrm", "motion"];
const VRM_KEYS = ["relativePath", "byteLength", "sha256", "metaVersion"];
const MOTION_KEYS = ["state"];

const ASSET_ID = /^[a-z][a-z0-9_-]{0,63}$/;
// Names the native file system layer keeps for devices: "com" alone, or with two digits, is an
// ordinary id.
const RESERVED_ASSET_ID = /^(?:con|prn|aux|nul|(?:com|lpt)[0-9])$/;
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
// The native side's list of white space, written out rather than taken from `\s`, so that both
// sides refuse the same names whatever Unicode version the page's engine follows.
const SPACE = "[\\u0009-\\u000d\\u0020\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff]";
const SPACE_AT_AN_END = new RegExp(`^${SPACE}|${SPACE}$`);
const SHA256_HEX = /^[0-9a-f]{64}$/;

function refuse(rule: string): never {
  throw new LocalAvatarCatalogError(rule);
}

/** The values of a plain record with exactly `keys`, or the refusal named `rule`. */
function recordOf(value: unknown, keys: readonly string[], rule: string) {
  return plainDataValues(value, keys) ?? refuse(rule);
}

function isAssetId(value: unknown): value is string {
  return typeof value === "string" && ASSET_ID.test(value) && !RESERVED_ASSET_ID.test(value);
}

function checkDisplayName(value: unknown): string {
  if (typeof value !== "string" || value.length < 1 || value.length > MAX_DISPLAY_NAME_UNITS) {
    refuse("display_name_length");
  }
  if (CONTROL.test(value)) {
    refuse("display_name_control");
  }
  if (SPACE_AT_AN_END.test(value)) {
    refuse("display_name_space");
  }
  return value;
}

// One entry's own rules, in the native side's order; answers a fresh frozen copy.
function checkEntry(value: unknown): AvatarCatalogEntry {
  const entry = recordOf(value, ENTRY_KEYS, "entry_record");
  const vrm = recordOf(entry.vrm, VRM_KEYS, "vrm_record");
  const motion = recordOf(entry.motion, MOTION_KEYS, "motion_record");
  const { assetId, assetRevision, distribution } = entry;
  if (!isAssetId(assetId)) {
    refuse("asset_id");
  }
  if (!isSafeIntegerIn(assetRevision, 1, MAX_REVISION)) {
    refuse("asset_revision");
  }
  const displayName = checkDisplayName(entry.displayName);
  if (distribution !== "private-local-only" && distribution !== "redistributable") {
    refuse("distribution");
  }
  const { relativePath, byteLength, sha256, metaVersion } = vrm;
  if (typeof sha256 !== "string" || !SHA256_HEX.test(sha256)) {
    refuse("sha256");
  }
  if (metaVersion !== "0" && metaVersion !== "1") {
    refuse("meta_version");
  }
  if (!isSafeIntegerIn(byteLength, MIN_MODEL_BYTES, MAX_MODEL_BYTES) || byteLength % 4 !== 0) {
    refuse("byte_length");
  }
  if (relativePath !== `avatars/${assetId}/${assetRevision}.vrm`) {
    refuse("relative_path");
  }
  if (motion.state !== "unconfigured") {
    refuse("motion_state");
  }
  return Object.freeze({
    assetId,
    assetRevision,
    displayName,
    distribution,
    vrm: Object.freeze({ relativePath, byteLength, sha256, metaVersion }),
    motion: Object.freeze({ state: "unconfigured" as const }),
  });
}

/** The catalog `value` as a new, deeply frozen record, or a LocalAvatarCatalogError naming the
 *  first rule it breaks. Nothing of a refused catalog is kept. */
export function validateAvatarCatalog(value: unknown): AvatarCatalog {
  const catalog = recordOf(value, CATALOG_KEYS, "catalog_record");
  const { schemaVersion, defaultAssetId } = catalog;
  const items = plainDataArray(catalog.avatars) ?? refuse("avatars_array");
  if (defaultAssetId !== null && typeof defaultAssetId !== "string") {
    refuse("default_asset_id");
  }
  if (schemaVersion !== 1) {
    refuse("schema_version");
  }
  if (items.length > MAX_AVATARS) {
    refuse("too_many_avatars");
  }
  const avatars: AvatarCatalogEntry[] = [];
  const ids = new Set<string>();
  const paths = new Set<string>();
  let total = 0;
  for (const item of items) {
    const entry = checkEntry(item);
    if (ids.has(entry.assetId)) {
      refuse("duplicate_asset_id");
    }
    // Paths are compared as the native side compares them: ASCII letters folded to lower case.
    const path = entry.vrm.relativePath.replace(/[A-Z]/g, (letter) => letter.toLowerCase());
    if (paths.has(path)) {
      refuse("duplicate_relative_path");
    }
    ids.add(entry.assetId);
    paths.add(path);
    total += entry.vrm.byteLength;
    avatars.push(entry);
  }
  if (total > MAX_TOTAL_MODEL_BYTES) {
    refuse("total_too_large");
  }
  if (defaultAssetId === null ? avatars.length > 0 : !ids.has(defaultAssetId)) {
    refuse("default_asset_id");
  }
  return Object.freeze({
    schemaVersion: 1 as const,
    defaultAssetId,
    avatars: Object.freeze(avatars),
  });
}

/** One entry, checked alone: as the one entry of a catalog whose default it is. */
export function validateAvatarEntry(value: unknown): AvatarCatalogEntry {
  // The default is read without running a getter; a getter fails the entry's own check anyway.
  const assetId =
    typeof value === "object" && value !== null
      ? Object.getOwnPropertyDescriptor(value, "assetId")?.value
      : undefined;
  const catalog = validateAvatarCatalog({
    schemaVersion: 1,
    defaultAssetId: typeof assetId === "string" ? assetId : null,
    avatars: [value],
  });
  return catalog.avatars[0]!;
}

/** The asset profile of a checked entry. */
export function assetProfileOf(entry: AvatarCatalogEntry): AvatarAssetProfile {
  return Object.freeze({
    schemaVersion: 1 as const,
    profileId: entry.assetId,
    vrmHash: entry.vrm.sha256,
    expectedMetaVersion: entry.vrm.metaVersion,
  });
}
