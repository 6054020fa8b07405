// The reference character's face driver: writes face frames into the model's 52 face expressions,
// blended over whatever the expressions held when the driver took them, and gives every expression
// and the look-at back when it lets go.
import { checkFaceBuffer } from "../skeleton/pose-frames";
import { FACE_CHANNELS } from "../skeleton/source-skeleton";
import { FACE_TEXTS, NOT_PINNED_TEXT, missingExpressionText } from "./face-texts";
import { PINNED_REFERENCE_DIGEST } from "./pinned-digest";

/** What the driver uses of a VRM's expression manager. */
interface ExpressionPort {
  getExpression(name: string): unknown;
  setValue(name: string, weight: number): void;
  update(): void;
  readonly expressionMap: Readonly<Record<string, { readonly weight?: unknown } | undefined>>;
}

/** What the driver uses of a VRM's look-at. */
interface LookAtPort {
  autoUpdate: boolean;
}

export interface FaceVrm {
  readonly expressionManager?: unknown;
  readonly lookAt?: unknown;
}

export interface FaceDriver {
  readonly active: boolean;
  readonly channelCount: number;
  /** Writes one face frame (52 weights) blended by `weight` over the weights saved when the driver
   *  took the face. */
  apply(frame: Float32Array, weight?: number): void;
  /** Gives back the saved weights and look-at flag. */
  deactivate(): void;
  dispose(): void;
}

const isFunction = (value: unknown) => typeof value === "function";

function expressionPort(vrm: FaceVrm | undefined): ExpressionPort {
  const manager = vrm?.expressionManager as Partial<ExpressionPort> | null | undefined;
  if (
    typeof manager !== "object" ||
    manager === null ||
    !isFunction(manager.getExpression) ||
    !isFunction(manager.setValue) ||
    !isFunction(manager.update) ||
    typeof manager.expressionMap !== "object" ||
    manager.expressionMap === null
  ) {
    throw new RangeError(FACE_TEXTS.driverPort);
  }
  return manager as ExpressionPort;
}

function lookAtPort(vrm: FaceVrm): LookAtPort {
  const lookAt = vrm.lookAt as Partial<LookAtPort> | null | undefined;
  if (typeof lookAt !== "object" || lookAt === null || typeof lookAt.autoUpdate !== "boolean") {
    throw new RangeError(FACE_TEXTS.driverLookAtPort);
  }
  return lookAt as LookAtPort;
}

export function createFaceDriver(options: { readonly vrm: FaceVrm; readonly vrmHash: string }): FaceDriver {
  const expressions = expressionPort(options?.vrm);
  const lookAt = lookAtPort(options.vrm);
  if (options.vrmHash !== PINNED_REFERENCE_DIGEST) {
    throw new RangeError(NOT_PINNED_TEXT);
  }
  for (const channel of FACE_CHANNELS) {
    if (expressions.getExpression(channel) == null) {
      throw new RangeError(missingExpressionText(channel));
    }
  }

  let closed = false;
  // The weights and look-at flag from before the driver's first write; null while inactive.
  let saved: { readonly weights: Map<string, number>; readonly lookAt: boolean } | null = null;
  const names = () => Object.keys(expressions.expressionMap);

  const deactivate = () => {
    if (saved === null) {
      return;
    }
    for (const [name, weight] of saved.weights) {
      expressions.setValue(name, weight);
    }
    lookAt.autoUpdate = saved.lookAt;
    expressions.update();
    saved = null;
  };

  return {
    get active() {
      return saved !== null;
    },
    channelCount: FACE_CHANNELS.length,
    apply(frame: Float32Array, weight = 1) {
      if (closed) {
        throw new RangeError(FACE_TEXTS.driverClosed);
      }
      checkFaceBuffer(frame, 1);
      if (typeof weight !== "number" || !(weight >= 0 && weight <= 1)) {
        throw new RangeError(FACE_TEXTS.driverWeight);
      }
      if (saved === null) {
        const weights = new Map<string, number>();
        for (const name of names()) {
          const held = expressions.expressionMap[name]?.weight;
          weights.set(name, typeof held === "number" && Number.isFinite(held) ? held : 0);
        }
        saved = { weights, lookAt: lookAt.autoUpdate };
        lookAt.autoUpdate = false;
      }
      for (const name of names()) {
        expressions.setValue(name, 0);
      }
      if (weight < 1) {
        for (const [name, held] of saved.weights) {
          expressions.setValue(name, held * (1 - weight));
        }
      }
      FACE_CHANNELS.forEach((channel, index) => {
        const held = saved!.weights.get(channel) ?? 0;
        expressions.setValue(channel, held * (1 - weight) + frame[index]! * weight);
      });
    },
    deactivate,
    dispose() {
      if (!closed) {
        deactivate();
        closed = true;
      }
    },
  };
}
