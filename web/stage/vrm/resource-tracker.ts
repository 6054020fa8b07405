// Every GPU-owning object of one loaded model (materials, textures, geometries, skeletons), so that
// removing the model, or failing to load it, releases all of them at once instead of leaving them
// to the garbage collector. Image bitmaps are closed explicitly for the same reason.
import { BufferGeometry, Material, Object3D, Skeleton, Texture } from "three";

type Owned = Material | Texture | BufferGeometry | Skeleton;

function isTextureOrArray(value: unknown): boolean {
  return value instanceof Texture || Array.isArray(value);
}

export class VrmResourceTracker {
  private readonly records = new Set<Owned>();
  private readonly released = new WeakSet<object>();
  private readonly closedImages = new WeakSet<object>();
  private readonly visited = new WeakSet<object>();
  private closed = false;
  private releasing = false;

  /** Records what `value` owns: an array element by element, a scene-graph node with the
   *  geometry, material and skeleton of every node below it, a material with its textures, a
   *  skeleton with its bone texture, a geometry or a texture. On a disposed tracker whatever it
   *  records is released at once. */
  observe(value: unknown): void {
    this.visit(value);
    if (this.closed && !this.releasing) {
      this.release();
    }
  }

  /** Closes the tracker and releases everything recorded. */
  dispose(): void {
    this.closed = true;
    this.release();
  }

  private visit(value: unknown): void {
    if (typeof value !== "object" || value === null || this.visited.has(value)) {
      return;
    }
    this.visited.add(value);
    if (Array.isArray(value)) {
      for (const element of value) {
        this.visit(element);
      }
    } else if (value instanceof Object3D) {
      value.traverse((node) => {
        const parts = node as Partial<Record<"geometry" | "material" | "skeleton", unknown>>;
        this.visit(parts.geometry);
        this.visit(parts.material);
        this.visit(parts.skeleton);
      });
    } else if (value instanceof Material) {
      this.records.add(value);
      this.scanMaterial(value);
    } else if (value instanceof Skeleton) {
      this.records.add(value);
      this.visit(value.boneTexture);
    } else if (value instanceof BufferGeometry || value instanceof Texture) {
      this.records.add(value);
    }
  }

  // The textures a material holds directly and in its shader uniforms.
  private scanMaterial(material: Material): void {
    const properties = material as unknown as Readonly<Record<string, unknown>>;
    for (const key of Object.keys(properties)) {
      if (properties[key] instanceof Texture) {
        this.visit(properties[key]);
      }
    }
    const uniforms = (material as { uniforms?: unknown }).uniforms;
    if (typeof uniforms === "object" && uniforms !== null) {
      for (const uniform of Object.values(uniforms)) {
        const value: unknown = (uniform as { value?: unknown } | null)?.value;
        if (isTextureOrArray(value)) {
          this.visit(value);
        }
      }
    }
  }

  private release(): void {
    if (this.releasing) {
      return;
    }
    this.releasing = true;
    try {
      // Materials may have been given textures, and skeletons bone textures, since they were
      // recorded (the renderer makes a skeleton's bone texture on its first draw).
      for (const record of [...this.records]) {
        if (record instanceof Material) {
          this.scanMaterial(record);
        }
      }
      for (const record of [...this.records]) {
        if (record instanceof Skeleton && record.boneTexture !== null) {
          this.visit(record.boneTexture);
          record.boneTexture = null;
        }
      }
      for (const record of this.records) {
        if (this.released.has(record)) {
          continue;
        }
        this.released.add(record);
        if (record instanceof Texture) {
          this.closeImages(record);
        }
        record.dispose();
      }
      this.records.clear();
    } finally {
      this.releasing = false;
    }
  }

  private closeImages(texture: Texture): void {
    const image: unknown = texture.image;
    for (const source of Array.isArray(image) ? image : [image]) {
      if (typeof source !== "object" || source === null || this.closedImages.has(source)) {
        continue;
      }
      this.closedImages.add(source);
      if (typeof ImageBitmap !== "undefined" && source instanceof ImageBitmap) {
        source.close();
      }
    }
  }
}
