// How the panel shows a problem text it did not write itself: the stage's own Chinese texts as they
// are (cut to a length the panel can hold), a bare failure code as that code, and anything else
// (an English exception message, say) only as a generic line, so that no foreign text reaches the
// user.

const CJK = /[\u3400-\u9fff]/;
const CODE = /^[a-z][a-z0-9]*_[a-z0-9_]{1,96}$/;
const MAX_SHOWN = 160;

const CODE_TEXT = "本地动作处理失败（诊断码：<code>）。";
const GENERIC_TEXT = "本地动作处理失败，请停止播放后重试。";

/** The text the panel shows for a problem `text`. */
export function describeDiagnostic(text: string): string {
  if (CJK.test(text)) {
    // Counted in code points, so that a character outside the basic plane is never cut in two.
    return Array.from(text).slice(0, MAX_SHOWN).join("");
  }
  if (CODE.test(text)) {
    return CODE_TEXT.replace("<code>", () => text);
  }
  return GENERIC_TEXT;
}
