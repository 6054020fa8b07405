// Where the stage's camera stands: around the character's body, or its face when face focus is on,
// and around the source overlay (with the source face) on the source display, for the viewport's
// aspect, the view angle and the chosen framing.
import { Box3, Vector3 } from "three";
import { bodyFraming, faceFraming, type FaceTarget } from "../frame/framing";
import type { StageRecord } from "../stage-records";
import { faceCentre } from "./face-measure";

export interface ViewportSize {
  readonly width: number;
  readonly height: number;
}

export interface StageFraming {
  /** Takes the viewport's size in CSS pixels (an empty side counts as 1) and answers it. */
  setViewport(width: number, height: number): ViewportSize;
  /** Places the camera for the viewport and what the stage shows now. */
  reframe(): void;
}

export function createStageFraming(stage: StageRecord): StageFraming {
  const { camera } = stage;
  let size: ViewportSize = { width: 1, height: 1 };

  const faceTarget = (): FaceTarget | null => {
    if (stage.display === "source") {
      const face = stage.sourceFace;
      if (face === null || !face.object.visible || face.bounds.isEmpty()) {
        return null;
      }
      const size = face.bounds.getSize(new Vector3());
      return { center: face.faceCenter.clone(), extent: Math.max(size.x, size.y) };
    }
    const head = stage.loaded?.vrm.humanoid.getRawBoneNode("head");
    if (stage.faceMeasure === null || head === null || head === undefined) {
      return null;
    }
    return { center: faceCentre(stage.faceMeasure, head), extent: stage.faceMeasure.extent };
  };

  const bodyBox = (): Box3 | null => {
    if (stage.display !== "source") {
      return stage.bounds;
    }
    const box = stage.sourceLines?.bounds.clone() ?? new Box3();
    if (stage.sourceFace?.object.visible === true) {
      box.union(stage.sourceFace.bounds);
    }
    return box;
  };

  const reframe = () => {
    camera.aspect = size.width / size.height;
    const facts = {
      aspect: camera.aspect,
      fov: camera.fov,
      display: stage.display,
      viewAngle: stage.viewAngle,
      framing: stage.framing,
    };
    const placement = stage.faceFocus ? faceFraming(faceTarget(), bodyBox(), facts) : bodyFraming(bodyBox(), facts);
    if (placement !== null) {
      camera.position.copy(placement.position);
      camera.near = placement.near;
      camera.far = placement.far;
      camera.lookAt(placement.target);
    }
    camera.updateProjectionMatrix();
  };

  return {
    setViewport(width, height) {
      size = { width: width > 0 ? width : 1, height: height > 0 ? height : 1 };
      return size;
    },
    reframe,
  };
}
