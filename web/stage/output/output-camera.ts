// The camera of the device output: a fixed half-body view of the character (the upper 60% of its
// box), set up for the output format's aspect and view window, that follows the character's anchor
// bone as it moves.
import { PerspectiveCamera, Vector3, type Box3 } from "three";
import {
  outputLayout,
  previewFormat,
  validateOutputFormat,
  type OutputFormat,
} from "../../clients/device/output-format";

export const OUTPUT_BOUNDS_INVALID = "avatar_output_bounds";

const FIELD_OF_VIEW = 30;
const NEAR = 0.01;
const FAR = 1000;
/** The share of the box's height in view, from its top. */
const FRAMED_SHARE = 0.6;
const MARGIN = 0.55;
const HALF_FIELD_TAN = Math.tan(((FIELD_OF_VIEW / 2) * Math.PI) / 180);

export interface OutputCamera {
  readonly camera: PerspectiveCamera;
  /** Moves the view with the anchor's displacement since creation. */
  follow(anchor: Vector3): void;
  /** Sets the aspect and view window of a format and re-places the camera at the creation
   *  anchor. */
  configure(format: OutputFormat): void;
}

const finite = (v: Vector3) => Number.isFinite(v.x) && Number.isFinite(v.y) && Number.isFinite(v.z);

/**
 * A camera on the model's `bounds`, anchored at `anchor` (the hips' world position). The target is
 * the centre of the box's upper 60%; the distance fits that height, or the box's width at the
 * format's aspect, with a margin. Configured for the 480 × 480 preview format.
 */
export function createOutputCamera(bounds: Box3, anchor: Vector3): OutputCamera {
  const size = bounds.getSize(new Vector3());
  if (bounds.isEmpty() || !finite(size) || !(size.y > 0) || !finite(anchor)) {
    throw new Error(OUTPUT_BOUNDS_INVALID);
  }
  const framedHeight = FRAMED_SHARE * size.y;
  const center = bounds.getCenter(new Vector3());
  const baseTarget = new Vector3(center.x, bounds.max.y - framedHeight / 2, center.z);
  const creationAnchor = anchor.clone();
  const camera = new PerspectiveCamera(FIELD_OF_VIEW, 1, NEAR, FAR);
  const target = new Vector3();
  let distance = 0;

  const output: OutputCamera = {
    camera,

    follow(next) {
      target.copy(baseTarget).add(next).sub(creationAnchor);
      camera.position.set(target.x, target.y, target.z + distance);
      camera.lookAt(target);
      camera.near = Math.max(NEAR, distance / 100);
      camera.far = distance * 100;
      camera.updateProjectionMatrix();
    },

    configure(format) {
      const layout = outputLayout(validateOutputFormat(format));
      camera.aspect = layout.aspect;
      if (layout.view === null) {
        camera.clearViewOffset();
      } else {
        const { fullWidth, fullHeight, x, y, width, height } = layout.view;
        camera.setViewOffset(fullWidth, fullHeight, x, y, width, height);
      }
      distance = (Math.max(framedHeight, size.x / camera.aspect) * MARGIN) / HALF_FIELD_TAN;
      output.follow(creationAnchor);
    },
  };
  output.configure(previewFormat(25));
  return output;
}
