// Where the page loads the capture worklet from: Vite builds the worklet as a script asset of its
// own, with the capture core inlined, and answers its "/assets/..." path.
import captureWorkletUrl from "../../worklets/capture.worklet.ts?worker&url";

export const CAPTURE_WORKLET_URL: string = captureWorkletUrl;
