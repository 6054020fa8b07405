// The one way a character model reaches the 3D scene: the bytes are checked again on the loader's
// own copy (profile, size, GLB structure, digest) before three.js's glTF loader with the VRM
// plug-in parses them, offline, with every GPU object the parse makes recorded for release.
import type { AnimationClip } from "three";
import { LoadingManager } from "three";
import { GLTFLoader, type GLTF, type GLTFParser } from "three/examples/jsm/loaders/GLTFLoader.js";
import { VRMLoaderPlugin, type VRM } from "@pixiv/three-vrm";
import type { AvatarAssetProfile } from "../../clients/avatar/catalog";
import { MAX_MODEL_BYTES } from "../../clients/avatar/catalog";
import { sha256Hex } from "../../clients/avatar/catalog-client";
import { checkAssetProfile } from "./asset-profile";
import { checkGlb, type GlbFacts } from "./glb-check";
import { VrmLoadError, type VrmLoadCode } from "./load-error";
import { VrmResourceTracker } from "./resource-tracker";
import { EmbeddedUrlGate } from "./url-gate";

/** A model in the scene's hands. Its owner calls `dispose` when it removes the model. */
export interface LoadedVrm {
  readonly vrm: VRM;
  readonly animations: readonly AnimationClip[];
  /** Releases every GPU resource of the model. */
  dispose(): void;
}

const TRACKER_PLUGIN = "VELTARO_resource_tracker";

// A function rather than an expression, so that a check after a wait is not narrowed away.
function isCancelled(signal: AbortSignal | undefined): boolean {
  return signal?.aborted === true;
}

/** Our parser plug-in: every object the parser's dependency, geometry and image-source loading
 *  produce goes to the tracker before the parser itself sees it, so that whatever a failed or
 *  cancelled parse leaves behind is still released. */
function trackParser(parser: GLTFParser, tracker: VrmResourceTracker): { name: string } {
  const handOver = <T>(produced: Promise<T>): Promise<T> =>
    produced.then((value) => {
      tracker.observe(value);
      return value;
    });
  const getDependency = parser.getDependency.bind(parser);
  const loadGeometries = parser.loadGeometries.bind(parser);
  const loadImageSource = parser.loadImageSource.bind(parser);
  parser.getDependency = (type, index) => handOver(getDependency(type, index));
  parser.loadGeometries = (primitives) => handOver(loadGeometries(primitives));
  parser.loadImageSource = (source, loader) => handOver(loadImageSource(source, loader));
  return { name: TRACKER_PLUGIN };
}

// The parse of a checked copy.
function parse(
  copy: ArrayBuffer,
  facts: GlbFacts,
  profile: AvatarAssetProfile,
  signal: AbortSignal | undefined,
): Promise<LoadedVrm> {
  return new Promise<LoadedVrm>((resolve, reject) => {
    let settled = false;
    const tracker = new VrmResourceTracker();
    const fail = (code: VrmLoadCode) => {
      if (!settled) {
        settled = true;
        reject(new VrmLoadError(code));
      }
    };
    // Ends everything of the load that could outlive it.
    const release = () => {
      gate.dispose();
      tracker.dispose();
      signal?.removeEventListener("abort", onAbort);
    };
    // A code the gate records, or a cancellation, settles the load at once; the parse runs on,
    // and whatever it still makes is released as it appears.
    const failNow = (code: VrmLoadCode) => {
      fail(code);
      release();
    };
    const gate = new EmbeddedUrlGate(facts.imageCount, failNow);
    const onAbort = () => failNow("vrm_cancelled");
    const failed = () => {
      release();
      fail(isCancelled(signal) ? "vrm_cancelled" : "vrm_parse_failed");
    };
    const parsed = (gltf: GLTF) => {
      const vrm = (gltf.userData as { vrm?: VRM }).vrm;
      tracker.observe(gltf.scenes);
      tracker.observe(vrm?.materials);
      gate.dispose();
      signal?.removeEventListener("abort", onAbort);
      if (settled || isCancelled(signal)) {
        tracker.dispose();
        fail("vrm_cancelled");
        return;
      }
      if (vrm === undefined || vrm.meta.metaVersion !== profile.expectedMetaVersion) {
        failed();
        return;
      }
      settled = true;
      resolve({ vrm, animations: gltf.animations, dispose: () => tracker.dispose() });
    };

    const manager = new LoadingManager();
    manager.setURLModifier(gate.resolve);
    const loader = new GLTFLoader(manager);
    loader.register((parser) => new VRMLoaderPlugin(parser));
    loader.register((parser) => trackParser(parser, tracker));

    signal?.addEventListener("abort", onAbort, { once: true });
    if (isCancelled(signal)) {
      onAbort();
    }
    try {
      loader.parse(copy, "", parsed, failed);
    } catch {
      failed();
    }
  });
}

async function load(bytes: unknown, profile: unknown, signal?: AbortSignal): Promise<LoadedVrm> {
  const checked = checkAssetProfile(profile);
  // The one form of bytes taken: an ArrayBuffer, which is what the catalog client's read answers.
  if (!(bytes instanceof ArrayBuffer)) {
    throw new VrmLoadError("vrm_invalid_glb");
  }
  if (bytes.byteLength > MAX_MODEL_BYTES) {
    throw new VrmLoadError("vrm_too_large");
  }
  if (isCancelled(signal)) {
    throw new VrmLoadError("vrm_cancelled");
  }
  // The caller's buffer is read once, here; everything below works on the copy.
  let copy: ArrayBuffer;
  try {
    copy = bytes.slice(0);
  } catch {
    // a detached buffer
    throw new VrmLoadError("vrm_invalid_glb");
  }
  const facts = checkGlb(copy, checked.expectedMetaVersion);
  const digest = await sha256Hex(copy);
  if (isCancelled(signal)) {
    throw new VrmLoadError("vrm_cancelled");
  }
  if (digest !== checked.vrmHash) {
    throw new VrmLoadError("vrm_hash_mismatch");
  }
  return parse(copy, facts, checked, signal);
}

/** Loads the model file `bytes` (an ArrayBuffer) against its asset `profile`. Resolves with the
 *  loaded model, or rejects with a VrmLoadError; nothing of a failed load survives it. Everything
 *  up to the digest runs before the first wait. */
export async function loadVrm(
  bytes: unknown,
  profile: unknown,
  signal?: AbortSignal,
): Promise<LoadedVrm> {
  try {
    return await load(bytes, profile, signal);
  } catch (failure) {
    if (failure instanceof VrmLoadError) {
      throw failure;
    }
    throw new VrmLoadError(isCancelled(signal) ? "vrm_cancelled" : "vrm_parse_failed");
  }
}
