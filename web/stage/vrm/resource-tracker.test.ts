// The resource tracker on plain three.js objects: what it finds, that it disposes each object
// once, and that a closed tracker releases whatever reaches it at once.
import {
  Bone,
  BufferGeometry,
  DataTexture,
  Group,
  Mesh,
  MeshStandardMaterial,
  ShaderMaterial,
  Skeleton,
  SkinnedMesh,
  Texture,
  type EventDispatcher,
} from "three";
import { describe, expect, it } from "vitest";
import { VrmResourceTracker } from "./resource-tracker";

/** Counts the dispose events of each object. */
function disposals(...objects: EventDispatcher<{ dispose: object }>[]): () => number[] {
  const counts = objects.map(() => 0);
  objects.forEach((object, index) =>
    object.addEventListener("dispose", () => {
      counts[index]! += 1;
    }),
  );
  return () => [...counts];
}

function model() {
  const map = new Texture();
  const standard = new MeshStandardMaterial({ map });
  const uniformTexture = new Texture();
  const arrayTexture = new Texture();
  const shader = new ShaderMaterial({
    uniforms: { shade: { value: uniformTexture }, layers: { value: [arrayTexture] }, tint: { value: 1 } },
  });
  const plainGeometry = new BufferGeometry();
  const skinnedGeometry = new BufferGeometry();
  const bone = new Bone();
  const skeleton = new Skeleton([bone]);
  const skinned = new SkinnedMesh(skinnedGeometry, [standard, shader]);
  skinned.add(bone);
  skinned.bind(skeleton);
  const scene = new Group();
  scene.add(new Mesh(plainGeometry, standard), skinned);
  return { scene, map, standard, uniformTexture, arrayTexture, shader, plainGeometry, skinnedGeometry, skeleton };
}

describe("the resource tracker", () => {
  it("disposes every material, texture and geometry under a scene once", () => {
    const m = model();
    const count = disposals(m.map, m.standard, m.uniformTexture, m.arrayTexture, m.shader, m.plainGeometry, m.skinnedGeometry);
    const tracker = new VrmResourceTracker();
    tracker.observe([m.scene]);
    tracker.observe(m.standard);
    expect(count()).toEqual([0, 0, 0, 0, 0, 0, 0]);
    tracker.dispose();
    expect(count()).toEqual([1, 1, 1, 1, 1, 1, 1]);
    tracker.dispose();
    expect(count()).toEqual([1, 1, 1, 1, 1, 1, 1]);
  });

  it("finds textures given to a material and a skeleton's bone texture after it was observed", () => {
    const m = model();
    const tracker = new VrmResourceTracker();
    tracker.observe(m.scene);
    const later = new Texture();
    m.standard.emissiveMap = later;
    m.skeleton.computeBoneTexture();
    const boneTexture = m.skeleton.boneTexture as DataTexture;
    const count = disposals(later, boneTexture);
    tracker.dispose();
    expect(count()).toEqual([1, 1]);
    expect(m.skeleton.boneTexture).toBeNull();
  });

  it("releases at once what reaches it after it was disposed", () => {
    const tracker = new VrmResourceTracker();
    tracker.dispose();
    const geometry = new BufferGeometry();
    const texture = new Texture();
    const count = disposals(geometry, texture);
    tracker.observe(new Mesh(geometry, new MeshStandardMaterial({ map: texture })));
    expect(count()).toEqual([1, 1]);
  });
});
