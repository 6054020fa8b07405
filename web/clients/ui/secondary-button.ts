// The class of the settings cards' plain buttons: a thin rounded outline beside the primary
// action's StarBorderButton.
export const SECONDARY_BUTTON =
  "rounded-full border border-[#201f25]/25 px-4 py-1.5 text-sm text-[#201f25] " +
  "enabled:hover:bg-[#201f25]/5 disabled:cursor-not-allowed disabled:opacity-50";
