// The fixed Chinese texts the screens show for sign-in, updater and device-output codes: the only
// failure wording a user ever sees.
import { DEVICE_FAMILY, type DeviceCode } from "./device/codes";
import { normaliseFailure, type AuthCode, type UpdaterCode } from "./errors";

export const AUTH_TEXTS: Readonly<Record<AuthCode, string>> = {
  auth_invalid_otp: "验证码无效、已过期或尝试次数过多，请重新发送并填写最新验证码。",
  auth_registration_rejected: "注册或验证未成功，请检查填写内容、账号是否已存在及验证码是否有效。",
  auth_verification_required: "请先验证邮箱，再登录。",
  auth_rate_limited: "操作过于频繁，请稍后重试。",
  auth_invalid_credentials: "请输入有效的账号和密码，或检查登录信息是否正确。",
  auth_transport_unavailable: "登录服务暂不可用，会话关闭状态尚未确认，请稍后重试。",
  auth_request_rejected: "当前登录请求无法处理，请重试。",
  auth_timeout: "登录请求超时，请重试。",
  auth_cancelled: "登录请求已取消。",
  auth_invalid_response: "登录服务返回的信息无效，请重试。",
  auth_session_expired: "保存的登录已过期，请重新登录。",
  auth_token_rotation_unverified: "登录信息发生变化，当前会话无法继续，请重新登录。",
  auth_store_unavailable: "无法读取或保存本地登录信息，请检查本地存储后重试。",
  auth_local_clear_failed:
    "已退出登录界面，但会话关闭和本地登录信息清除尚未完全确认。请重试注销；不要认为本地凭据已删除。",
  auth_stale_operation: "本次登录操作已失效，请重试。",
};

export const UPDATER_TEXTS: Readonly<Partial<Record<UpdaterCode, string>>> = {
  updater_unconfigured: "本构建未配置签名更新，无法执行。",
  updater_version_mismatch: "可用版本已变化，请重新检查更新。",
  updater_install_failed: "安装失败，状态已保留，可重试。",
  updater_check_failed: "检查更新失败，请稍后重试。",
};
/** "updater_unavailable", and any code without a row of its own. */
export const UPDATER_DEFAULT_TEXT = "更新暂时不可用，请稍后重试。";

export const DEVICE_OUTPUT_TEXTS: Readonly<Partial<Record<DeviceCode, string>>> = {
  tessary_local_not_ready: "请先在设置中扫描并连接 USB 设备，再打开设备上的 Veltaro。",
  tessary_local_fps_unsupported: "设备不支持所选帧率，请选择设备支持的输出档位。",
  tessary_local_caps_rejected: "设备拒绝了画面参数查询，请重新连接。",
  tessary_local_start_rejected: "设备尚未接受连接请求，请打开设备上的 Veltaro 后重新连接。",
  tessary_local_caps_timeout: "设备未及时返回画面参数，请检查 USB 连接后重试。",
  tessary_local_start_timeout: "设备未及时回应连接请求，请重新连接。",
  tessary_local_timeout: "本次 USB 连接等待超时，请重新连接并在设备上确认。",
  tessary_local_invalid: "USB 媒体连接异常，已停止连接，请重试。",
};
/** Any device code without a row of its own. */
export const DEVICE_OUTPUT_DEFAULT_TEXT = "USB 媒体已停止，请重新连接。";

function rowOf<Code extends string>(
  table: Readonly<Partial<Record<Code, string>>>,
  code: string,
): string | undefined {
  return Object.hasOwn(table, code) ? table[code as Code] : undefined;
}

/** The sign-in screens' text for a code; a code outside the table reads as a transport failure. */
export function authText(code: string): string {
  return rowOf(AUTH_TEXTS, code) ?? AUTH_TEXTS.auth_transport_unavailable;
}

/** The updater card's text for a code. */
export function updaterText(code: string): string {
  return rowOf(UPDATER_TEXTS, code) ?? UPDATER_DEFAULT_TEXT;
}

/** The device-output panels' text for a code. */
export function deviceOutputText(code: string): string {
  return rowOf(DEVICE_OUTPUT_TEXTS, code) ?? DEVICE_OUTPUT_DEFAULT_TEXT;
}

export interface DeviceOutputFailure {
  readonly code: DeviceCode;
  readonly message: string;
}

/** A device-output failure as its panel reports it: the normalised device code and its text. */
export function deviceOutputFailure(failure: unknown): DeviceOutputFailure {
  const code = normaliseFailure(failure, DEVICE_FAMILY);
  return { code, message: deviceOutputText(code) };
}
