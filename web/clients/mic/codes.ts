// The microphone capture's codes: every failure of a capture is a plain error whose message is
// one of these.
import { errorFamily } from "../errors";

export const DIRECT_MIC_CODES = [
  "direct_mic_unavailable",
  "direct_audio_unavailable",
  "direct_mic_permission_denied",
  "direct_mic_device_missing",
  "direct_mic_capture_unavailable",
  "direct_mic_worklet_failed",
  "direct_mic_start_timeout",
  "direct_mic_backpressure",
  "direct_mic_invalid_frame",
  "direct_mic_send_failed",
] as const;
export type DirectMicCode = (typeof DIRECT_MIC_CODES)[number];

export const DIRECT_MIC_FAMILY = errorFamily(DIRECT_MIC_CODES, "direct_mic_unavailable");
