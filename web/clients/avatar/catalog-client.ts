// The page's client of the avatar pack: the installed catalog, and the bytes of one model file,
// each checked as the native side checks them before anything of it is used.
import type { Invoke } from "../bridge";
import { validateAvatarCatalog, validateAvatarEntry, type AvatarCatalog } from "./catalog";
import { AvatarAssetsError, toAvatarAssetsError } from "./codes";

/** The SHA-256 of `bytes` as 64 lower-case hexadecimal digits. */
export async function sha256Hex(bytes: ArrayBuffer): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

function cancelledIf(signal: AbortSignal | undefined): void {
  if (signal?.aborted === true) {
    throw new AvatarAssetsError("avatar_cancelled");
  }
}

export class AvatarCatalogClient {
  constructor(private readonly invoke: Invoke) {}

  /** The installed catalog, validated and frozen. */
  catalog(signal?: AbortSignal): Promise<AvatarCatalog> {
    return this.run(signal, async () => {
      const answer = await this.invoke("avatar_catalog", { request: {} });
      cancelledIf(signal);
      return validateAvatarCatalog(answer);
    });
  }

  /** A copy of the model file of `entry`, which must be an entry as the catalog gives it: exactly
   *  its byte length, and of its SHA-256. */
  read(entry: unknown, signal?: AbortSignal): Promise<ArrayBuffer> {
    return this.run(signal, async () => {
      let checked;
      try {
        checked = validateAvatarEntry(entry);
      } catch {
        throw new AvatarAssetsError("avatar_invalid_request");
      }
      const { assetId, assetRevision, vrm } = checked;
      const answer = await this.invoke("avatar_read", {
        request: { assetId, assetRevision, sha256: vrm.sha256 },
      });
      cancelledIf(signal);
      if (!(answer instanceof ArrayBuffer) || answer.byteLength !== vrm.byteLength) {
        throw new AvatarAssetsError("avatar_asset_invalid");
      }
      // The digest is taken of the copy that is handed out, so what was checked is what is used.
      const copy = answer.slice(0);
      const digest = await sha256Hex(copy);
      cancelledIf(signal);
      if (digest !== vrm.sha256) {
        throw new AvatarAssetsError("avatar_asset_invalid");
      }
      return copy;
    });
  }

  // Every outcome in the family's codes; an aborted signal wins over any of them.
  private async run<T>(signal: AbortSignal | undefined, work: () => Promise<T>): Promise<T> {
    try {
      cancelledIf(signal);
      return await work();
    } catch (failure) {
      throw signal?.aborted === true
        ? new AvatarAssetsError("avatar_cancelled")
        : toAvatarAssetsError(failure);
    }
  }
}
