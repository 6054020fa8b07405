// The document's visibility as the native records name it. Read through a function that clients
// take as an option, since unit tests run where there is no document.

export type Visibility = "visible" | "hidden";

/** "hidden" while the document is hidden; "visible" otherwise, and where there is no document. */
export function documentVisibility(): Visibility {
  return typeof document !== "undefined" && document.visibilityState === "hidden"
    ? "hidden"
    : "visible";
}
