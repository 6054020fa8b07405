// The model loader's failure codes and the texts the stage shows for a failed load, the catalog
// client's failures included.
import { AvatarAssetsError } from "../../clients/avatar/codes";
import { FamilyError } from "../../clients/errors";

export const VRM_LOAD_CODES = [
  "vrm_invalid_profile",
  "vrm_invalid_glb",
  "vrm_external_resource",
  "vrm_unsupported_extension",
  "vrm_version_mismatch",
  "vrm_too_large",
  "vrm_hash_mismatch",
  "vrm_cancelled",
  "vrm_parse_failed",
] as const;
export type VrmLoadCode = (typeof VRM_LOAD_CODES)[number];

/** A refused or failed model load: its message and its `code` are the same code. */
export class VrmLoadError extends FamilyError<VrmLoadCode> {
  override readonly name = "VrmLoadError";
}

const VRM_LOAD_TEXTS: Readonly<Record<VrmLoadCode, string>> = {
  vrm_invalid_profile: "该 VRM 的资源描述无效。",
  vrm_invalid_glb: "该文件不是有效的 GLB/VRM。",
  vrm_external_resource: "该 VRM 引用了外部资源，无法离线预览。",
  vrm_unsupported_extension: "该 VRM 使用了不支持的压缩或扩展，无法离线预览。",
  vrm_version_mismatch: "VRM 元数据版本与预期不一致，无法预览。",
  vrm_too_large: "该 VRM 文件过大，无法预览。",
  vrm_hash_mismatch: "该 VRM 的本地校验未通过。",
  vrm_cancelled: "加载已取消。",
  vrm_parse_failed: "该 VRM 解析失败。",
};

const AVATAR_BUSY_TEXT = "资源仍在读取，请稍后重试。";
const AVATAR_CANCELLED_TEXT = "加载已取消。";
const AVATAR_OTHER_TEXT = "安装的角色资源无法读取或校验未通过。";
const FALLBACK_TEXT = "无法预览该文件，请确认它是受支持的本地 VRM。";

/** The text the stage shows for a failed catalog read or model load. */
export function describeLoadError(error: unknown): string {
  if (error instanceof VrmLoadError && Object.hasOwn(VRM_LOAD_TEXTS, error.code)) {
    return VRM_LOAD_TEXTS[error.code];
  }
  if (error instanceof AvatarAssetsError) {
    switch (error.code) {
      case "avatar_busy":
        return AVATAR_BUSY_TEXT;
      case "avatar_cancelled":
        return AVATAR_CANCELLED_TEXT;
      default:
        return AVATAR_OTHER_TEXT;
    }
  }
  return FALLBACK_TEXT;
}
