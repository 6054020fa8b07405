// The catalog validator: a valid catalog and one mutation per row. Every refusal has the same
// code, so each row names the rule that refused it.
import { describe, expect, it } from "vitest";
import {
  assetProfileOf,
  validateAvatarCatalog,
  validateAvatarEntry,
  type AvatarCatalog,
} from "./catalog";
import { LocalAvatarCatalogError } from "./codes";
import { catalogEntry, catalogOf, type Json } from "../../test-support/avatar-catalog";

const DIGEST_A = "a".repeat(64);
const DIGEST_B = "0123456789abcdef".repeat(4);
const entry = catalogEntry;

const base = () =>
  catalogOf(
    [entry("ivra"), { ...entry("second", 2, 2048, DIGEST_B), distribution: "redistributable" }],
    "ivra",
  );

/** `count` entries of `byteLength` bytes, ids "a0", "a1", ... */
const sized = (count: number, byteLength: number) =>
  catalogOf(
    Array.from({ length: count }, (_, i) => entry(`a${i}`, 1, byteLength)),
    "a0",
  );

// Edits of the first entry, and of its vrm record.
const first = (c: Json) => (c.avatars as Json[])[0]!;
const firstVrm = (c: Json) => first(c).vrm as Json;

/** The first entry renamed, with its path and the default in step. */
function renamed(id: string): Json {
  const c = base();
  (c.avatars as Json[])[0] = entry(id);
  c.defaultAssetId = id;
  return c;
}

function edited(edit: (c: Json) => void): Json {
  const c = base();
  edit(c);
  return c;
}

/** The rule that refuses `value`, or "" when it passes. */
function ruleOf(value: unknown): string {
  try {
    validateAvatarCatalog(value);
    return "";
  } catch (failure) {
    expect(failure).toBeInstanceOf(LocalAvatarCatalogError);
    expect((failure as LocalAvatarCatalogError).code).toBe("avatar_catalog_invalid");
    expect((failure as LocalAvatarCatalogError).message).toBe("avatar_catalog_invalid");
    return (failure as LocalAvatarCatalogError).rule;
  }
}

describe("the catalog rules", () => {
  const rows: ReadonlyArray<readonly [string, () => unknown, string]> = [
    ["the base catalog", base, ""],
    ["an empty catalog without a default", () => catalogOf([], null), ""],
    // Asset ids.
    ["asset id com3", () => renamed("com3"), "asset_id"],
    ["asset id lpt1", () => renamed("lpt1"), "asset_id"],
    ["asset id nul", () => renamed("nul"), "asset_id"],
    ["asset id com12", () => renamed("com12"), ""],
    ["asset id com", () => renamed("com"), ""],
    ["asset id starting with a digit", () => renamed("1ivra"), "asset_id"],
    ["asset id of 65 letters", () => renamed("a".repeat(65)), "asset_id"],
    ["asset revision 0", () => edited((c) => void (first(c).assetRevision = 0)), "asset_revision"],
    // Display names: UTF-16 units, control characters, the native list of white space.
    ["display name with a trailing blank", () => edited((c) => void (first(c).displayName = "Ivra ")), "display_name_space"],
    ["display name with a trailing U+3000", () => edited((c) => void (first(c).displayName = "艾薇拉\u3000")), "display_name_space"],
    ["display name with a leading U+FEFF", () => edited((c) => void (first(c).displayName = "\ufeffIvra")), "display_name_space"],
    ["display name with U+0085 inside", () => edited((c) => void (first(c).displayName = "Iv\u0085ra")), "display_name_control"],
    ["display name with a blank inside", () => edited((c) => void (first(c).displayName = "I v r a")), ""],
    ["display name of 80 units beyond the BMP", () => edited((c) => void (first(c).displayName = "😀".repeat(40))), ""],
    ["display name of 82 units beyond the BMP", () => edited((c) => void (first(c).displayName = "😀".repeat(41))), "display_name_length"],
    ["distribution public", () => edited((c) => void (first(c).distribution = "public")), "distribution"],
    // Model files.
    ["byte length 22", () => edited((c) => void (firstVrm(c).byteLength = 22)), "byte_length"],
    ["byte length 134217732", () => edited((c) => void (firstVrm(c).byteLength = 134217732)), "byte_length"],
    ["byte length 20", () => edited((c) => void (firstVrm(c).byteLength = 20)), ""],
    ["an upper-case .VRM extension", () => edited((c) => void (firstVrm(c).relativePath = "avatars/ivra/1.VRM")), "relative_path"],
    ["an upper-case hex digit in sha256", () => edited((c) => void (firstVrm(c).sha256 = "A" + DIGEST_A.slice(1))), "sha256"],
    ["meta version 2", () => edited((c) => void (firstVrm(c).metaVersion = "2")), "meta_version"],
    ["motion state ready", () => edited((c) => void (first(c).motion = { state: "ready" })), "motion_state"],
    // Plain records and arrays at every level.
    [
      "a getter property",
      () =>
        edited((c) => {
          const vrm = firstVrm(c);
          const sha256 = vrm.sha256;
          delete vrm.sha256;
          Object.defineProperty(vrm, "sha256", { get: () => sha256, enumerable: true });
        }),
      "vrm_record",
    ],
    ["an inherited key (an object with a prototype)", () => edited((c) => void ((c.avatars as Json[])[0] = Object.create(entry("ivra")) as Json)), "entry_record"],
    ["a symbol key", () => edited((c) => void Object.assign(c, { [Symbol("extra")]: 1 })), "catalog_record"],
    ["a non-enumerable key", () => edited((c) => void Object.defineProperty(first(c), "assetId", { enumerable: false })), "entry_record"],
    ["an extra key", () => edited((c) => void (first(c).license = "x")), "entry_record"],
    ["an array with a hole", () => edited((c) => void (c.avatars = [entry("ivra"), , entry("third")])), "avatars_array"],
    [
      "an array element behind a getter",
      () => edited((c) => void Object.defineProperty(c.avatars, 1, { get: () => entry("second"), enumerable: true })),
      "avatars_array",
    ],
    ["an array with an extra property", () => edited((c) => void Object.assign(c.avatars as Json[], { extra: 1 })), "avatars_array"],
    // Counts and totals.
    ["16 entries", () => sized(16, 1024), ""],
    ["17 entries", () => sized(17, 1024), "too_many_avatars"],
    ["a total of exactly 536870912 bytes", () => sized(4, 134217728), ""],
    [
      "a total one entry over 536870912 bytes",
      () => {
        const c = sized(4, 134217728);
        (c.avatars as Json[]).push(entry("extra", 1, 20));
        return c;
      },
      "total_too_large",
    ],
    // Across entries. Two paths that differ only in case cannot both pass the path rule (ids are
    // lower-case and each path is built from its id), so such a pair is refused for its ids.
    ["two entries whose paths differ only in case: one id twice", () => edited((c) => void (c.avatars as Json[]).push(entry("ivra"))), "duplicate_asset_id"],
    ["an empty list with a default id", () => catalogOf([], "ivra"), "default_asset_id"],
    ["a default id not among the ids", () => edited((c) => void (c.defaultAssetId = "third")), "default_asset_id"],
    ["a null default with entries", () => edited((c) => void (c.defaultAssetId = null)), "default_asset_id"],
    ["schema version 2", () => edited((c) => void (c.schemaVersion = 2)), "schema_version"],
  ];

  it.each(rows)("%s", (_name, make, rule) => {
    expect(ruleOf(make())).toBe(rule);
  });
});

describe("a validated catalog", () => {
  it("is a deeply frozen copy that later changes of the answer do not reach", () => {
    const answer = base();
    const catalog: AvatarCatalog = validateAvatarCatalog(answer);
    firstVrm(answer).sha256 = DIGEST_B;
    expect(catalog).toEqual(base());
    for (const record of [catalog, catalog.avatars, catalog.avatars[0], catalog.avatars[0]!.vrm, catalog.avatars[0]!.motion]) {
      expect(Object.isFrozen(record)).toBe(true);
    }
  });

  it("gives each entry's asset profile", () => {
    const [, second] = validateAvatarCatalog(base()).avatars;
    expect(assetProfileOf(second!)).toEqual({
      schemaVersion: 1,
      profileId: "second",
      vrmHash: DIGEST_B,
      expectedMetaVersion: "1",
    });
  });

  it("checks one entry alone as a catalog of it", () => {
    expect(validateAvatarEntry(entry("ivra"))).toEqual(entry("ivra"));
    expect(() => validateAvatarEntry({ ...entry("ivra"), assetId: "com1" })).toThrow(LocalAvatarCatalogError);
    expect(() => validateAvatarEntry(null)).toThrow(LocalAvatarCatalogError);
  });
});
