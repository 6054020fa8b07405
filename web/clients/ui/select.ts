// The classes of the page's selects and their options. A select draws its own face: under the
// page's dark colour scheme an embedding web view paints a native-themed menulist dark whatever
// background the page asks for, and dark text on it cannot be read. So every select drops the
// native look, states both of its colours and its scheme, and draws its arrow from the stylesheet
// (the policy allows no style attribute). A disabled one stays readable: it changes its text and
// border rather than fading out.

/** A select on the light surfaces (the drawer, its cards, the developer window). */
export const SELECT_LIGHT = [
  "scheme-light appearance-none select-chevron rounded-lg border border-[#201f25]/30",
  "bg-[#fffaf1] py-1 pl-3 pr-8 text-sm text-[#201f25]",
  "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-[#201f25]",
  "disabled:cursor-not-allowed disabled:border-dashed disabled:text-[#5c5a60]",
].join(" ");

/** The options of a light select; the list an engine draws of them takes these colours. */
export const OPTION_LIGHT = "bg-[#fffaf1] text-[#201f25] disabled:text-[#5c5a60]";

/** A select on the dark stage panel. */
export const SELECT_DARK = [
  "scheme-dark appearance-none select-chevron-pale rounded-lg border border-white/25",
  "bg-[#1b1d24] py-1 pl-3 pr-8 text-sm text-[#f1f5f9]",
  "focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-[#f1f5f9]",
  "disabled:cursor-not-allowed disabled:border-dashed disabled:text-[#a3aebd]",
].join(" ");

/** The options of a dark select. */
export const OPTION_DARK = "bg-[#1b1d24] text-[#f1f5f9] disabled:text-[#a3aebd]";
