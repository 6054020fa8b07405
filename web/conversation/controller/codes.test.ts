import { describe, expect, it } from "vitest";
import { RECORDED_HISTORY_CODES } from "../../clients/animation/codes";
import { API_CODES } from "../../clients/errors";
import { VOICE_EVENTS_CODES, VOICE_EVENTS_FALLBACK } from "../../clients/voice-events/codes";
import { POSE_FEED_CODES } from "../../clients/animation/pose-feed";
import {
  DIRECT_CODES,
  directErrorText,
  microphoneCode,
  playbackCode,
  preparationCode,
  providerCode,
  recoveryCode,
  stopCode,
  voiceEventsCode,
} from "./codes";

const MAPPINGS = {
  voiceEvents: voiceEventsCode,
  preparation: preparationCode,
  provider: providerCode,
  playback: playbackCode,
  microphone: microphoneCode,
  stop: stopCode,
  recovery: recoveryCode,
} as const;

// Everything a step of a conversation may throw: every code of the families it meets, the
// conversation's own, the provider's, gap codes at their bounds, and things that are no code.
const INPUTS: readonly unknown[] = [
  ...VOICE_EVENTS_CODES,
  VOICE_EVENTS_FALLBACK,
  ...API_CODES,
  ...POSE_FEED_CODES,
  ...RECORDED_HISTORY_CODES,
  ...DIRECT_CODES,
  "direct_cancelled",
  "direct_invalid_profile",
  "direct_session_closed",
  "direct_session_timeout",
  "direct_playback_cancelled",
  "direct_playback_unavailable",
  "direct_audio_invalid_frame",
  "character_config_invalid",
  "gateway_daily_quota",
  "gateway_response_token_quota",
  "gateway_response_count_quota",
  "upstream_closed",
  "direct_playback_gap_ms_0",
  "direct_playback_gap_ms_1",
  "direct_playback_gap_ms_9999",
  "direct_playback_gap_ms_10000",
  "direct_playback_gap_ms_0120",
  "",
  undefined,
  null,
  42,
  { code: "voice_events_closed" },
];

const FALLBACK_TEXT = "无法建立角色对话，请检查连接后重试。";

describe("conversation codes", () => {
  it("gives every code a mapping can produce a text of its own", () => {
    const produced = new Set<string>();
    for (const map of Object.values(MAPPINGS)) {
      for (const input of INPUTS) {
        produced.add(map(input));
        produced.add(map(typeof input === "string" ? new Error(input) : input));
      }
    }
    const withoutRow = [...produced].filter(
      (code) =>
        !DIRECT_CODES.includes(code) && !/^direct_playback_gap_ms_[1-9][0-9]{0,3}$/.test(code),
    );
    // The one gap code without a lateness to show reads as a failed request.
    expect(withoutRow).toEqual(["direct_playback_gap_ms_0"]);
    expect([...produced].every((code) => code.startsWith("direct_"))).toBe(true);
  });

  it.each([
    ["direct_connection_socket_timeout", "连接在线对话服务地址超时，请检查网络设置。"],
    ["direct_mic_start_timeout", "麦克风启动超时，已取消本次收音。请重新开始；迟到的授权不会自动开始录音。"],
    ["direct_daily_quota", "过去 24 小时的对话预算已用尽，请稍后再试。"],
    ["direct_invalid_event", "在线语音数据无法确认，对话已停止。"],
    ["direct_onnx_unavailable", "本地 ONNX 动作资源不可用，对话已停止。"],
    ["direct_onnx_too_long", "本次语音超过当前单次回复的 15 分钟上限，对话已停止。"],
    ["direct_playback_receive_backlog", "客户端音频接收队列已满，对话已停止。"],
    ["direct_native_connection_closed", "原生在线语音连接已关闭，请重新开始。"],
    ["direct_cleanup_unconfirmed", "旧会话关闭尚未确认，已停止自动恢复。"],
    ["direct_vad_timeout", "音频已上传，但未收到有效语音结束确认或回复，请检查收音后重试。"],
    ["direct_playback_gap_ms_120", "在线音频到达比播放时钟晚 120 毫秒，对话已停止。"],
    ["direct_playback_gap_ms_9999", "在线音频到达比播放时钟晚 9999 毫秒，对话已停止。"],
    ["direct_playback_gap_ms_0", FALLBACK_TEXT],
    ["direct_playback_gap_ms_10000", FALLBACK_TEXT],
    ["direct_cancelled", FALLBACK_TEXT],
    ["no_such_code", FALLBACK_TEXT],
    ["toString", FALLBACK_TEXT],
  ])("shows %s as its text", (code, text) => {
    expect(directErrorText(code)).toBe(text);
  });

  it.each([
    ["voiceEvents", "voice_events_closed", "direct_native_connection_closed"],
    ["voiceEvents", "voice_events_permission_denied", "direct_connection_rejected"],
    ["voiceEvents", "voice_events_invalid_frame", "direct_connection_invalid"],
    ["voiceEvents", "voice_events_cleanup_unconfirmed", "direct_connection_closed"],
    ["voiceEvents", "api_not_found", "direct_connection_closed"],
    ["preparation", "api_character_config_conflict", "direct_configuration_conflict"],
    ["preparation", "api_not_found", "direct_service_unavailable"],
    ["preparation", "direct_daily_quota", "direct_daily_quota"],
    ["preparation", "voice_events_tls_failed", "direct_connection_tls_failed"],
    ["preparation", "direct_session_timeout", "direct_request_failed"],
    ["preparation", "direct_context_unavailable", "direct_request_failed"],
    ["provider", "gateway_daily_quota", "direct_daily_quota"],
    ["provider", "gateway_response_count_quota", "direct_response_count_quota"],
    ["provider", "gateway_other", "direct_provider_error"],
    ["provider", "constructor", "direct_provider_error"],
    ["playback", "direct_playback_gap_ms_120", "direct_playback_gap_ms_120"],
    ["playback", "direct_playback_gap_ms_0", "direct_playback_gap_ms_0"],
    ["playback", "direct_playback_gap_ms_0120", "direct_playback_failed"],
    ["playback", "direct_playback_gap_ms_10000", "direct_playback_failed"],
    ["playback", "meeting_animation_pcm_not_installed", "direct_onnx_unavailable"],
    ["playback", "meeting_animation_pcm_too_long", "direct_onnx_too_long"],
    ["playback", "meeting_animation_pcm_overflow", "direct_onnx_failed"],
    ["playback", "direct_playback_cancelled", "direct_playback_failed"],
    ["playback", undefined, "direct_playback_failed"],
    ["microphone", "api_not_found", "direct_service_unavailable"],
    ["microphone", "direct_mic_permission_denied", "direct_mic_permission_denied"],
    ["microphone", "direct_session_unavailable", "direct_session_unavailable"],
    ["microphone", "direct_mic_backpressure", "direct_mic_unavailable"],
    ["stop", "direct_vad_timeout", "direct_vad_timeout"],
    ["stop", "direct_native_connection_stale", "direct_native_connection_stale"],
    ["stop", "direct_connection_closed", "direct_mic_send_failed"],
    ["recovery", "direct_context_unavailable", "direct_context_unavailable"],
    ["recovery", "direct_configuration_conflict", "direct_configuration_conflict"],
    ["recovery", "direct_recovery_exhausted", "direct_recovery_exhausted"],
    ["recovery", "voice_events_handshake_timeout", "direct_connection_handshake_timeout"],
    ["recovery", "api_not_found", "direct_connection_closed"],
  ] as const)("maps through %s: %s -> %s", (mapping, input, output) => {
    // The provider's mapping reads the event's code; the others read what a step threw.
    const given = mapping === "provider" || input === undefined ? input : new Error(input);
    expect(MAPPINGS[mapping](given)).toBe(output);
  });
});
