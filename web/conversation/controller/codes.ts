// The codes a conversation fails with and the only texts a user sees for them. One table holds
// every `direct_` code with its text and, for the connection codes, the voice session codes it
// stands for; the mappings below turn what each kind of step threw into one of its codes.
import { failureText } from "../../clients/errors";

interface CodeRow {
  readonly code: string;
  readonly text: string;
  /** The voice session codes this code reports. */
  readonly voiceEvents?: readonly string[];
}

const ROWS: readonly CodeRow[] = [
  { code: "direct_audio_unverified", text: "所选模型的在线语音能力尚未完成供应商验证，当前不能开始对话。" },
  { code: "direct_service_unavailable", text: "在线角色对话入口不可用，请稍后重试。" },
  { code: "direct_catalog_unavailable", text: "无法读取在线模型目录，请稍后重试。" },
  { code: "direct_profile_unavailable", text: "无法读取或建立角色档案，请稍后重试。" },
  { code: "direct_configuration_conflict", text: "角色设定版本已改变或不再可用，请重新读取角色设定后再应用。" },
  { code: "direct_session_unavailable", text: "无法创建在线角色会话，请稍后重试。" },
  { code: "direct_daily_quota", text: "过去 24 小时的对话预算已用尽，请稍后再试。" },
  { code: "direct_response_token_quota", text: "回复额度不足，暂时无法生成新回复。" },
  { code: "direct_response_count_quota", text: "过去 24 小时的回复次数已达上限，请稍后再试。" },
  { code: "direct_start_rate_limit", text: "短时间内建立对话过于频繁，请稍后再试。" },
  { code: "direct_identity_concurrency", text: "当前账号的同时在线对话已达上限，请先结束其他对话。" },
  { code: "direct_invalid_session", text: "在线角色会话信息不匹配，请稍后重试。" },
  { code: "direct_request_failed", text: "无法建立角色对话，请检查连接后重试。" },
  { code: "direct_response_interrupted", text: "上一轮回复因连接中断未完成，请重新提问。" },
  { code: "direct_recovery_exhausted", text: "多次恢复连接未成功，请检查网络后重新开始。" },
  { code: "direct_cleanup_unconfirmed", text: "旧会话关闭尚未确认，已停止自动恢复。" },
  { code: "direct_context_unavailable", text: "无法确认上一段对话上下文，已停止自动恢复。" },
  { code: "direct_context_not_configured", text: "在线对话上下文服务尚未配置。" },
  { code: "direct_context_scope_mismatch", text: "对话身份或模型已改变，请重新开始。" },
  { code: "direct_connection_closed", text: "对话连接已断开，请重新开始。" },
  {
    code: "direct_connection_timeout",
    text: "连接在线对话超时，请检查网络后重试。",
    voiceEvents: ["voice_events_timeout"],
  },
  {
    code: "direct_connection_unavailable",
    text: "无法连接在线对话服务，请检查网络后重试。",
    voiceEvents: ["voice_events_unavailable"],
  },
  {
    code: "direct_connection_actor_failed",
    text: "客户端在线对话任务异常结束，请重新开始。",
    voiceEvents: ["voice_events_actor_failed"],
  },
  {
    code: "direct_connection_actor_dns_panic",
    text: "客户端解析在线对话地址时任务异常结束。",
    voiceEvents: ["voice_events_actor_dns_panic"],
  },
  {
    code: "direct_connection_actor_socket_panic",
    text: "客户端建立在线对话连接时任务异常结束。",
    voiceEvents: ["voice_events_actor_socket_panic"],
  },
  {
    code: "direct_connection_actor_handshake_panic",
    text: "客户端在线对话握手时任务异常结束。",
    voiceEvents: ["voice_events_actor_handshake_panic"],
  },
  {
    code: "direct_connection_actor_stream_panic",
    text: "客户端接收在线对话数据时任务异常结束。",
    voiceEvents: ["voice_events_actor_stream_panic"],
  },
  {
    code: "direct_connection_ipc_unavailable",
    text: "客户端与原生对话模块通信失败，请重新启动应用。",
    voiceEvents: ["voice_events_ipc_unavailable"],
  },
  {
    code: "direct_connection_dns_failed",
    text: "无法解析在线对话服务地址，请检查网络设置。",
    voiceEvents: ["voice_events_dns_failed"],
  },
  {
    code: "direct_connection_dns_timeout",
    text: "解析在线对话服务地址超时，请检查网络设置。",
    voiceEvents: ["voice_events_dns_timeout"],
  },
  {
    code: "direct_connection_socket_failed",
    text: "无法建立在线对话网络连接，请检查网络设置。",
    voiceEvents: ["voice_events_socket_failed"],
  },
  {
    code: "direct_connection_socket_timeout",
    text: "连接在线对话服务地址超时，请检查网络设置。",
    voiceEvents: ["voice_events_socket_timeout"],
  },
  {
    code: "direct_connection_tls_failed",
    text: "在线对话安全连接失败，请检查系统网络与证书设置。",
    voiceEvents: ["voice_events_tls_failed"],
  },
  {
    code: "direct_connection_handshake_timeout",
    text: "在线对话握手超时，请稍后重试。",
    voiceEvents: ["voice_events_handshake_timeout"],
  },
  {
    code: "direct_connection_rejected",
    text: "在线对话服务拒绝连接，请稍后重试。",
    voiceEvents: ["voice_events_request_failed", "voice_events_permission_denied"],
  },
  {
    code: "direct_connection_auth_failed",
    text: "登录状态已失效，请重新登录。",
    voiceEvents: ["voice_events_not_authenticated"],
  },
  {
    code: "direct_connection_invalid",
    text: "在线对话连接参数无效，请稍后重试。",
    voiceEvents: ["voice_events_rejected", "voice_events_invalid_frame"],
  },
  {
    code: "direct_native_connection_stale",
    text: "登录代次已改变，旧的原生语音连接已停止。",
    voiceEvents: ["voice_events_stale"],
  },
  {
    code: "direct_native_connection_backpressure",
    text: "原生在线语音队列达到上限，对话已停止。",
    voiceEvents: ["voice_events_backpressure"],
  },
  {
    code: "direct_native_connection_cancelled",
    text: "原生在线语音连接已被取消，对话已停止。",
    voiceEvents: ["voice_events_cancelled"],
  },
  {
    code: "direct_native_connection_closed",
    text: "原生在线语音连接已关闭，请重新开始。",
    voiceEvents: ["voice_events_closed"],
  },
  { code: "direct_invalid_event", text: "在线语音数据无法确认，对话已停止。" },
  { code: "direct_provider_error", text: "在线模型服务未能完成本次请求，对话已停止。" },
  { code: "direct_playback_failed", text: "本地语音播放或动作处理失败，对话已停止。" },
  { code: "direct_avatar_unavailable", text: "角色动作舞台尚未就绪，对话已停止。" },
  { code: "direct_onnx_unavailable", text: "本地 ONNX 动作资源不可用，对话已停止。" },
  { code: "direct_onnx_failed", text: "本地 ONNX 动作推理失败，对话已停止。" },
  { code: "direct_onnx_too_long", text: "本次语音超过当前单次回复的 15 分钟上限，对话已停止。" },
  { code: "direct_playback_duration_limit", text: "本次语音超过当前单次回复的 15 分钟上限，对话已停止。" },
  { code: "direct_playback_backpressure", text: "语音播放速度跟不上在线输出，对话已停止。" },
  { code: "direct_playback_invalid_chunk", text: "在线音频帧与当前回复不匹配，对话已停止。" },
  { code: "direct_playback_receive_backlog", text: "客户端音频接收队列已满，对话已停止。" },
  { code: "direct_mic_unavailable", text: "无法使用麦克风，请检查系统权限和设备后重试。" },
  { code: "direct_audio_unavailable", text: "无法启动本机音频，请检查系统的声音输出设备。" },
  { code: "direct_mic_permission_denied", text: "麦克风访问未获允许，请在系统设置中允许本应用使用麦克风。" },
  { code: "direct_mic_device_missing", text: "未找到本机麦克风，请连接输入设备后重试。" },
  { code: "direct_mic_capture_unavailable", text: "本机麦克风无法打开，可能正被其他应用占用。" },
  { code: "direct_mic_worklet_failed", text: "本地收音处理模块未能启动，请重新启动应用。" },
  { code: "direct_mic_start_timeout", text: "麦克风启动超时，已取消本次收音。请重新开始；迟到的授权不会自动开始录音。" },
  { code: "direct_mic_backpressure", text: "语音上传速度不足，收音已停止。" },
  { code: "direct_mic_invalid_frame", text: "麦克风数据格式异常，收音已停止。" },
  { code: "direct_mic_send_failed", text: "语音上传失败，收音已停止。" },
  { code: "direct_vad_timeout", text: "音频已上传，但未收到有效语音结束确认或回复，请检查收音后重试。" },
];

/** Every code of the text table. */
export const DIRECT_CODES: readonly string[] = ROWS.map((row) => row.code);

/** Not a failure: the conversation was replaced or ended while a step ran, and nothing is shown. */
export const CANCELLED = "direct_cancelled";

const REQUEST_FAILED = "direct_request_failed";
const CONNECTION_CLOSED = "direct_connection_closed";

// A gap code as the playback raises it: 0, or a lateness of 1 to 4 digits without a leading zero.
const GAP_CODE = /^direct_playback_gap_ms_(0|[1-9][0-9]{0,3})$/;
// The gap codes the template shows; "..._0" has no lateness to show and reads as a failed request.
const SHOWN_GAP = /^direct_playback_gap_ms_([1-9][0-9]{0,3})$/;

const TEXTS: ReadonlyMap<string, string> = new Map(ROWS.map((row) => [row.code, row.text]));
const VOICE_EVENTS: ReadonlyMap<string, string> = new Map(
  ROWS.flatMap((row) => (row.voiceEvents ?? []).map((voice) => [voice, row.code] as const)),
);

/** The text shown for a conversation's code; a code without a row reads as a failed request. */
export function directErrorText(code: string): string {
  const gap = SHOWN_GAP.exec(code);
  if (gap !== null) {
    return `在线音频到达比播放时钟晚 ${gap[1]} 毫秒，对话已停止。`;
  }
  return TEXTS.get(code) ?? TEXTS.get(REQUEST_FAILED)!;
}

// ---- the mappings ----

/** A failure's code, or "" when it carries none. */
const codeOf = (failure: unknown): string => failureText(failure) ?? "";

/** A voice session failure (its code) as the conversation reports it. */
export function voiceEventsCode(failure: unknown): string {
  return VOICE_EVENTS.get(codeOf(failure)) ?? CONNECTION_CLOSED;
}

// What the preparation of a session reports as it is.
const PREPARATION_KEPT: readonly string[] = [
  "direct_audio_unverified",
  "direct_catalog_unavailable",
  "direct_profile_unavailable",
  "direct_session_unavailable",
  "direct_invalid_session",
  "direct_daily_quota",
  "direct_start_rate_limit",
  "direct_identity_concurrency",
  "direct_configuration_conflict",
];

/** A failure of connecting or asking. */
export function preparationCode(failure: unknown): string {
  const code = codeOf(failure);
  if (code === "api_character_config_conflict") {
    return "direct_configuration_conflict";
  }
  if (code === "api_not_found") {
    return "direct_service_unavailable";
  }
  if (PREPARATION_KEPT.includes(code)) {
    return code;
  }
  return VOICE_EVENTS.get(code) ?? REQUEST_FAILED;
}

const PROVIDER_CODES: Readonly<Record<string, string>> = {
  gateway_daily_quota: "direct_daily_quota",
  gateway_response_token_quota: "direct_response_token_quota",
  gateway_response_count_quota: "direct_response_count_quota",
};

/** The `code` of a provider's "error" event. */
export function providerCode(code: unknown): string {
  return typeof code === "string" && Object.hasOwn(PROVIDER_CODES, code)
    ? PROVIDER_CODES[code]!
    : "direct_provider_error";
}

const PLAYBACK_KEPT: readonly string[] = [
  "direct_avatar_unavailable",
  "direct_playback_duration_limit",
  "direct_playback_backpressure",
  "direct_playback_invalid_chunk",
];
const POSE_FEED_PREFIX = "meeting_animation_pcm_";

/** A cause reported by the answer playback or its pose feed (none at all is a failed playback). */
export function playbackCode(cause: unknown): string {
  const code = codeOf(cause);
  if (GAP_CODE.test(code) || PLAYBACK_KEPT.includes(code)) {
    return code;
  }
  if (code === "meeting_animation_pcm_not_installed") {
    return "direct_onnx_unavailable";
  }
  if (code === "meeting_animation_pcm_too_long") {
    return "direct_onnx_too_long";
  }
  return code.startsWith(POSE_FEED_PREFIX) ? "direct_onnx_failed" : "direct_playback_failed";
}

const MICROPHONE_KEPT: readonly string[] = [
  ...PREPARATION_KEPT,
  "direct_audio_unavailable",
  "direct_mic_permission_denied",
  "direct_mic_device_missing",
  "direct_mic_capture_unavailable",
  "direct_mic_worklet_failed",
  "direct_mic_start_timeout",
  "direct_avatar_unavailable",
  "direct_onnx_unavailable",
  "direct_onnx_failed",
  "direct_playback_failed",
];

/** A failure of beginning a spoken turn. */
export function microphoneCode(failure: unknown): string {
  const code = codeOf(failure);
  if (code === "api_not_found") {
    return "direct_service_unavailable";
  }
  return MICROPHONE_KEPT.includes(code) ? code : "direct_mic_unavailable";
}

// The connection codes a stop reports as they are (the mapping's default is no report of its own).
const STOP_KEPT: readonly string[] = [
  "direct_vad_timeout",
  ...ROWS.filter((row) => row.voiceEvents !== undefined).map((row) => row.code),
];

/** A failure of ending a spoken turn. */
export function stopCode(failure: unknown): string {
  const code = codeOf(failure);
  return STOP_KEPT.includes(code) ? code : "direct_mic_send_failed";
}

/** The ends of an event stream that a text conversation recovers from with a new session. */
const TRANSIENT_CODES: readonly string[] = [
  "voice_events_closed",
  "voice_events_timeout",
  "voice_events_unavailable",
  "voice_events_dns_failed",
  "voice_events_dns_timeout",
  "voice_events_socket_failed",
  "voice_events_socket_timeout",
  "voice_events_handshake_timeout",
];

export const isTransient = (failure: unknown): boolean => TRANSIENT_CODES.includes(codeOf(failure));

// What a failed renewal or recovery reports as it is: the session's own refusals and the
// recovery's confirmations.
const RECOVERY_KEPT: readonly string[] = [
  ...PREPARATION_KEPT,
  "direct_cleanup_unconfirmed",
  "direct_recovery_exhausted",
  "direct_context_unavailable",
  "direct_context_not_configured",
  "direct_context_scope_mismatch",
];

/** A failure of renewing or recovering the session. */
export function recoveryCode(failure: unknown): string {
  const code = codeOf(failure);
  return RECOVERY_KEPT.includes(code) ? code : voiceEventsCode(failure);
}
