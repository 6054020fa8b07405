// The harness page's stage mount ("#stage"): a sized viewport for a 3D view lit and seen as the
// stage does, the model loader and three.js for the browser tests to build scenes with, the model files of catalog entries over the
// page bridge (the native double's `avatar_read`), and a record of every blob URL the page makes.
import * as THREE from "three";
import { assetProfileOf, validateAvatarEntry } from "../../clients/avatar/catalog";
import { AvatarCatalogClient } from "../../clients/avatar/catalog-client";
import { invoke } from "../../clients/bridge";
import { describeLoadError } from "../../stage/vrm/load-error";
import { loadVrm } from "../../stage/vrm/load-vrm";
import type { MountControls, StageHarness, StageView } from "./harness";

const created: string[] = [];
const revoked: string[] = [];
let viewport: HTMLElement | null = null;

function createView(): StageView {
  if (viewport === null) {
    throw new Error("harness: the stage is not mounted");
  }
  const width = viewport.clientWidth;
  const height = viewport.clientHeight;
  const renderer = new THREE.WebGLRenderer({ antialias: true, alpha: true });
  renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  renderer.outputColorSpace = THREE.SRGBColorSpace;
  renderer.setSize(width, height);
  renderer.setClearColor(0x000000, 1);
  viewport.append(renderer.domElement);
  const scene = new THREE.Scene();
  scene.add(new THREE.AmbientLight(0xffffff, 1.1));
  const key = new THREE.DirectionalLight(0xffffff, 1.8);
  key.position.set(1.5, 3, 2.5);
  const fill = new THREE.DirectionalLight(0xbfccf4, 0.6);
  fill.position.set(-2, 1.5, -1.5);
  scene.add(key, fill);
  const camera = new THREE.PerspectiveCamera(30, width / height, 0.01, 1000);
  camera.position.set(0, 1.3, 2.4);
  return { renderer, scene, camera };
}

export const stageHarness: StageHarness = {
  three: THREE,
  createView,
  loadVrm,
  describeLoadError,
  get viewport() {
    return viewport;
  },
  async readModel(entry, signal) {
    const bytes = await new AvatarCatalogClient(invoke).read(entry, signal);
    return { bytes, profile: assetProfileOf(validateAvatarEntry(entry)) };
  },
  urls: { created, revoked, onCreate: null },
  kept: {},
};

// Every blob URL the page creates and revokes, so that a test can tell none was left behind.
function recordObjectUrls(): void {
  const create = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (object) => {
    const url = create(object);
    created.push(url);
    stageHarness.urls.onCreate?.(url);
    return url;
  };
  URL.revokeObjectURL = (url) => {
    revoked.push(url);
    revoke(url);
  };
}

/** Mounts the viewport, 320 by 240 pixels unless the props say `width` and `height`. */
export function mountStage(root: HTMLElement): MountControls {
  recordObjectUrls();
  let size = { width: 320, height: 240 };
  const place = () => {
    viewport?.remove();
    viewport = document.createElement("div");
    viewport.dataset.stageViewport = "";
    // Sizes go through the CSSOM: the page's policy lets no style attribute through.
    viewport.style.width = `${size.width}px`;
    viewport.style.height = `${size.height}px`;
    root.append(viewport);
  };
  place();
  return {
    setProps(props) {
      const { width, height } = props;
      size = {
        width: typeof width === "number" ? width : size.width,
        height: typeof height === "number" ? height : size.height,
      };
      if (viewport !== null) {
        viewport.style.width = `${size.width}px`;
        viewport.style.height = `${size.height}px`;
      }
    },
    remount: place,
  };
}
