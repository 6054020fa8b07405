// The asset profile a model is loaded against, checked before anything else of a load and copied,
// so that nothing the caller changes later reaches the load.
import type { AvatarAssetProfile } from "../../clients/avatar/catalog";
import { VrmLoadError } from "./load-error";

const PROFILE_KEYS = "expectedMetaVersion,profileId,schemaVersion,vrmHash";
const PROFILE_ID = /^[A-Za-z0-9_-]{1,64}$/;
const SHA256_HEX = /^[0-9a-f]{64}$/;

function refuse(): never {
  throw new VrmLoadError("vrm_invalid_profile");
}

/** A fresh frozen copy of `value` when it is a valid asset profile, else `vrm_invalid_profile`.
 *  The value must be a plain object of exactly the four data properties; its values are read
 *  from their descriptors, so no getter of it ever runs. */
export function checkAssetProfile(value: unknown): AvatarAssetProfile {
  if (typeof value !== "object" || value === null) {
    refuse();
  }
  const prototype: unknown = Object.getPrototypeOf(value);
  if (prototype !== Object.prototype && prototype !== null) {
    refuse();
  }
  if (Object.getOwnPropertySymbols(value).length > 0) {
    refuse();
  }
  const names = Object.getOwnPropertyNames(value);
  if (names.sort().join(",") !== PROFILE_KEYS) {
    refuse();
  }
  const fields: Record<string, unknown> = {};
  for (const name of names) {
    const property = Object.getOwnPropertyDescriptor(value, name);
    if (property === undefined || !("value" in property)) {
      refuse();
    }
    fields[name] = property.value;
  }
  const { schemaVersion, profileId, vrmHash, expectedMetaVersion } = fields;
  if (schemaVersion !== 1) {
    refuse();
  }
  if (typeof profileId !== "string" || !PROFILE_ID.test(profileId)) {
    refuse();
  }
  if (typeof vrmHash !== "string" || !SHA256_HEX.test(vrmHash)) {
    refuse();
  }
  if (expectedMetaVersion !== "0" && expectedMetaVersion !== "1") {
    refuse();
  }
  return Object.freeze({ schemaVersion, profileId, vrmHash, expectedMetaVersion });
}
