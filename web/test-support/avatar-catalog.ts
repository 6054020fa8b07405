// Catalog records as the native side answers them, for the avatar clients' tests.

export type Json = Record<string, unknown>;

/** A valid catalog entry of `id` and `revision`, for a model of `byteLength` bytes with SHA-256
 *  `sha256`. */
export function catalogEntry(
  id: string,
  revision = 1,
  byteLength = 1024,
  sha256 = "a".repeat(64),
): Json {
  return {
    assetId: id,
    assetRevision: revision,
    displayName: "艾薇拉 Ivra",
    distribution: "private-local-only",
    vrm: { relativePath: `avatars/${id}/${revision}.vrm`, byteLength, sha256, metaVersion: "1" },
    motion: { state: "unconfigured" },
  };
}

/** A catalog of `avatars` whose default is `defaultAssetId`. */
export function catalogOf(avatars: unknown[], defaultAssetId: string | null): Json {
  return { schemaVersion: 1, defaultAssetId, avatars };
}
