// The character stage's own texts.
import { failureText } from "../../clients/errors";

export const STAGE_TEXTS = {
  noRenderer: "当前环境无法创建 3D 视图。",
  frameFailed: "角色画面更新失败，请重新打开此页面。",
  idle: "内置角色尚未就绪。",
  loading: "正在加载本地 VRM…",
  ready: "本地 VRM 已就绪",
  cancelled: "加载已取消。",
  noReplayDriver: "该角色没有经过校准的录制回放驱动。",
  overlayFailed: "源骨架绘制失败，请停止播放后重试。",
  tailFailed: "动作收尾无法应用，已停止本次动作。",
  livePoseFailed: "实时动作姿态无法应用，已停止本次动作。",
} as const;

export type StageView =
  | { readonly kind: "idle" }
  | { readonly kind: "loading" }
  | { readonly kind: "ready"; readonly hashPrefix: string; readonly metaVersion: string }
  | { readonly kind: "error" | "fatal"; readonly message: string };

export type StagePresentation = "panel" | "stage";

/** The status line's text for `view`. */
export function statusText(view: StageView, presentation: StagePresentation): string {
  switch (view.kind) {
    case "idle":
      return STAGE_TEXTS.idle;
    case "loading":
      return STAGE_TEXTS.loading;
    case "ready":
      return presentation === "stage"
        ? STAGE_TEXTS.ready
        : `${STAGE_TEXTS.ready} · 校验摘要 ${view.hashPrefix}… · 元数据版本 ${view.metaVersion}`;
    default:
      return view.message;
  }
}

/** What a failure shows: the text of its code, or the failure itself. */
export const failureMessage = (failure: unknown) => failureText(failure) ?? String(failure);
