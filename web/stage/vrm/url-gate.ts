// The only way a URL reaches the glTF loader's fetches: the loading manager's URL hook. A model
// that passed the GLB check needs no URL but the blob URLs the parser makes for its embedded
// images, one per image at most; anything else would reach outside the page.
import { VrmLoadError, type VrmLoadCode } from "./load-error";

export class EmbeddedUrlGate {
  private readonly admitted = new Set<string>();
  private disposed = false;
  private recordedCode: VrmLoadCode | undefined;

  /**
   * @param limit how many distinct blob URLs may be admitted (the file's image count)
   * @param onRecord told of every code the gate records; the first one settles the load
   * @param revoke releases a blob URL (the page's `URL.revokeObjectURL` unless a test says)
   */
  constructor(
    private readonly limit: number,
    private readonly onRecord: (code: VrmLoadCode) => void,
    private readonly revoke: (url: string) => void = (url) => URL.revokeObjectURL(url),
  ) {}

  /** The first code the gate recorded, if any. */
  get recorded(): VrmLoadCode | undefined {
    return this.recordedCode;
  }

  /** The URL hook: answers an admitted URL unchanged, or records its code and throws. A refused
   *  blob URL is revoked at once, since the parser forgets the URLs of failed images. */
  readonly resolve = (url: string): string => {
    if (this.disposed) {
      this.revokeBlob(url);
      return this.refuse("vrm_cancelled");
    }
    if (url.startsWith("blob:")) {
      if (this.admitted.has(url) || this.admitted.size < this.limit) {
        this.admitted.add(url);
        return url;
      }
      this.revokeBlob(url);
    }
    return this.refuse("vrm_external_resource");
  };

  /** Revokes every URL admitted so far; from now on every URL is revoked on sight. */
  dispose(): void {
    this.disposed = true;
    for (const url of this.admitted) {
      this.revoke(url);
    }
    this.admitted.clear();
  }

  private revokeBlob(url: string): void {
    if (url.startsWith("blob:")) {
      this.revoke(url);
    }
  }

  private refuse(code: VrmLoadCode): never {
    this.recordedCode ??= code;
    this.onRecord(code);
    throw new VrmLoadError(code);
  }
}
