// The texts of the reference character's face: the failures of the face driver and the source face
// view, what the stage shows for each, and the region colours of the source face with their
// legend labels.

/** Every reference object refuses a model that is not the pinned one with this text. */
export const NOT_PINNED_TEXT = "asset hash is not the pinned Ivra VRM";

export const FACE_TEXTS = {
  driverPort: "face replay VRM port is not usable",
  driverLookAtPort: "face replay VRM lookAt port is not usable",
  driverClosed: "face replay driver is closed",
  driverWeight: "face replay blend weight is invalid",
  viewPort: "source face wireframe VRM port is not usable",
  viewNoHead: "the target VRM has no head bone",
  viewHeadNotFinite: "the target head world position is not finite",
  sceneNotFinite: "external scene world transform is not finite",
  sceneNotAffine: "external scene world transform is not affine",
  sceneDegenerate: "external scene anchor is degenerate",
  sceneNonUniform: "external scene anchor has a non-uniform scale",
  sceneShear: "external scene anchor has shear",
  sceneReflection: "external scene anchor has a reflection",
  cloneNotObject: "SkeletonUtils.clone did not return an Object3D",
  noFacePrimitive: "no cloned face primitive carries all 52 exact morph names",
  viewClosed: "source face wireframe is closed",
} as const;

/** The text for a face expression the model lacks. */
export const missingExpressionText = (channel: string) => `face expression "${channel}" is missing from the VRM`;

/** The face regions of the source face view, with their colours and legend labels. */
export const FACE_REGIONS = Object.freeze({
  skin: Object.freeze({ colour: "#f0ebe3", label: "皮肤（含鼻/嘴）" }),
  brow: Object.freeze({ colour: "#7d4fc4", label: "眉毛" }),
  eye: Object.freeze({ colour: "#3a78d6", label: "眼/眼睑" }),
});
export type FaceRegion = keyof typeof FACE_REGIONS;

/** The Chinese text the stage shows when the face driver or the source face view could not be
 *  built, chosen by the failure's message. */
export function describeFaceProblem(error: unknown): string {
  const message = error instanceof Error ? error.message : "";
  if (message.includes("not the pinned Ivra")) {
    return "该角色不是已校准的 Ivra 资源，无法显示录制面部。";
  }
  if (message.includes("missing from the VRM")) {
    return "该角色缺少完整 52 项面部表达式绑定。";
  }
  if (message.includes("no cloned face primitive")) {
    return "该角色的面部网格不包含完整 52 项绑定。";
  }
  if (message.includes("port is not usable")) {
    return "该角色不提供可用的面部绑定接口。";
  }
  return "无法为该角色建立录制面部绑定。";
}
