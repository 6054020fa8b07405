// The memory debug panel's shared class names.
export const MEMORY_BUTTON =
  "rounded-md border border-slate-300 bg-white px-3 py-1 text-sm enabled:hover:bg-slate-100 " +
  "disabled:cursor-not-allowed disabled:opacity-50";
export const MEMORY_FIELD =
  "w-full rounded-md border border-slate-300 bg-white p-2 text-sm read-only:bg-slate-100 disabled:opacity-60";
export const MEMORY_SUBHEADING = "text-sm font-semibold";
export const MEMORY_NOTE = "text-xs text-slate-600";
export const MEMORY_ALERT = "text-sm text-[#b83e20]";
