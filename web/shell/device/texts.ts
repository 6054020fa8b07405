// The device panels' texts, and which one a state shows: the USB card's phase and problem lines
// and the pairing panel's status line.
import type { DeviceCode } from "../../clients/device/codes";
import type { UsbPhase } from "../../clients/device/snapshots";
import { deviceOutputText } from "../../clients/error-texts";
import type { PairingPanelState } from "./pairing-controller";
import type { PairingPhase } from "./pairing-snapshot";
import type { UsbPanelState } from "./usb-panel-controller";

export const USB_PANEL_TEXTS = {
  title: "Tessary 扩展屏幕",
  intro: "使用 USB 数据线连接。连接后打开设备上的 Veltaro，在角色页面选择 USB 输出并确认本次连接。",
  signInFirst: "请在本地客户端登录后连接设备。",
  reading: "正在读取本地状态",
  scan: "扫描 USB 设备",
  select: "选择设备",
  choose: "请选择",
  taken: "（被占用）",
  connect: "连接并检查",
  disconnect: "断开设备",
  serviceIncomplete: "USB 已接通；请在角色页面选择 USB 输出。",
  pairingRequired: "设备已提供功能信息；配对和授权完成后才能发送画面与声音。",
} as const;

export const USB_PHASE_TEXTS: Readonly<Record<UsbPhase, string>> = {
  idle: "尚未连接",
  connecting: "正在连接设备",
  discovering: "正在检查设备功能",
  service_incomplete: "设备功能待接通",
  pairing_required: "配对与授权待接通",
  service_unavailable: "设备暂不支持此功能",
  closed: "已断开",
  failed: "连接已关闭",
};

// The text names other systems than this one: it is the product's wording and stays as it is.
export const USB_PROBLEM_TEXTS: Readonly<Partial<Record<DeviceCode, string>>> = {
  tessary_platform_unsupported: "当前 USB 入口仅支持 macOS，Windows 尚待接通。",
  tessary_device_in_use: "设备正被其他工具占用，请先在对应工具中断开。",
  tessary_login_required: "登录状态已变化，请重新登录后连接。",
  tessary_auth_changed: "登录状态已变化，请重新登录后连接。",
  tessary_device_changed: "设备已变化，请重新扫描。",
  tessary_invalid_selection: "设备已变化，请重新扫描。",
  tessary_service_timeout: "设备未返回可用功能，请检查设备固件。",
  tessary_service_unavailable: "设备未返回可用功能，请检查设备固件。",
  tessary_handshake_timeout: "连接未完成，请检查 USB 数据线后重试。",
  tessary_connection_lost: "连接未完成，请检查 USB 数据线后重试。",
};
/** Any device code without a row of its own (and outside the local-output texts). */
export const USB_PROBLEM_DEFAULT_TEXT = "设备连接暂时不可用，请断开后重新扫描。";

export const PAIRING_PANEL_TEXTS = {
  heading: "设备配对",
  checking: "正在检查配对状态…",
  inactive: "此配对界面已失效，请返回当前窗口后重新检查。",
  cleanupUnconfirmed: "上次配对界面尚未确认关闭，请重新检查后再继续。",
  failed: "暂时无法检查配对状态，请重新检查。",
  notOpen: "设备的配对功能尚未开放。",
  codeLabel: "配对核对码",
  start: "配对或验证连接",
  confirm: "数字一致，在本机确认",
  retry: "重新检查",
} as const;

export const PAIRING_PHASE_TEXTS: Readonly<Partial<Record<PairingPhase, string>>> = {
  ready: "连接已就绪。有配对记录时将验证已有连接；首次配对需在两端核对六位数字。",
  starting: "正在读取本机配对状态…",
  handshake: "正在与设备交换配对信息…",
  compare: "请核对电脑和设备显示的六位数字。只有一致时才在两端确认。",
  waiting_device: "本机已确认，正在等待设备端确认…",
  saving: "正在保存并核对两端的配对记录…",
  complete: "两端配对记录已确认保存。设备音视频认证仍待完成。",
  uncertain: "保存结果尚未完全确认，已保留本机记录。请勿重新配对或删除记录。",
  record_exists: "本机已有配对记录，但此设备未提供认证接口。请保留记录，勿重新配对。",
  authenticating: "正在验证本机与设备保存的配对记录…",
  activating: "配对记录验证通过，正在确认本轮设备会话…",
  auth_verified: "配对记录验证通过，设备尚未提供会话激活功能。画面和声音保持关闭。",
  session_active: "设备会话已确认。画面与声音传输尚未接通。",
  rate_limited: "配对尝试过于频繁，请稍后重新检查。",
  device_not_ready: "设备尚未准备好配对，请检查设备端状态。",
  failed: "配对未完成，请检查设备连接和确认状态。",
  cancelling: "正在取消配对并清理连接…",
  cancelled: "本次配对已取消。",
};

const LOCAL_OUTPUT_PREFIX = "tessary_local_";

/** The USB card's text for a problem code: the local-output texts for a local code, else the
 *  card's own. */
export function usbProblemText(code: DeviceCode): string {
  if (code.startsWith(LOCAL_OUTPUT_PREFIX)) {
    return deviceOutputText(code);
  }
  return Object.hasOwn(USB_PROBLEM_TEXTS, code)
    ? USB_PROBLEM_TEXTS[code]!
    : USB_PROBLEM_DEFAULT_TEXT;
}

/** The problem the USB card shows: the controller's failure, else the status's own problem. */
export function usbProblem(state: UsbPanelState): string | null {
  const code = state.error ?? state.snapshot?.problem ?? null;
  return code === null ? null : usbProblemText(code);
}

/** The USB card's status line: the phase once a status came, the reading line only until the
 *  port first answers, and none when it answered with a problem (which the card shows instead) or
 *  while an operation runs without a status. A port that never gives a status, as on a platform
 *  without the link, must not leave the card reading for good. */
export function usbStatusLine(state: UsbPanelState): string | null {
  if (state.snapshot !== null) {
    return USB_PHASE_TEXTS[state.snapshot.phase];
  }
  return state.error === null && !state.busy ? USB_PANEL_TEXTS.reading : null;
}

/** Whether the pairing view can no longer be used: the user has to check again. */
export function pairingInactive(state: PairingPanelState): boolean {
  return state.view?.phase === "inactive" || state.error === "tessary_pairing_inactive";
}

/** The pairing panel's status line. */
export function pairingStatusLine(state: PairingPanelState): string {
  if (state.busy) {
    return PAIRING_PANEL_TEXTS.checking;
  }
  if (pairingInactive(state)) {
    return PAIRING_PANEL_TEXTS.inactive;
  }
  if (state.error === "tessary_pairing_cleanup_unconfirmed") {
    return PAIRING_PANEL_TEXTS.cleanupUnconfirmed;
  }
  if (state.error !== null) {
    return PAIRING_PANEL_TEXTS.failed;
  }
  const phase = state.view?.phase;
  return (phase !== undefined ? PAIRING_PHASE_TEXTS[phase] : undefined) ?? PAIRING_PANEL_TEXTS.notOpen;
}
