// Which text the device panels show for a state: the USB card's problem and status lines, and the
// pairing panel's status line in its order of precedence.
import { describe, expect, it } from "vitest";
import { usbStatus } from "../../test-support/device";
import { viewSnapshot } from "../../test-support/native-double";
import { validateUsbStatus } from "../../clients/device/snapshots";
import type { DeviceCode } from "../../clients/device/codes";
import type { PairingPanelState } from "./pairing-controller";
import { validatePairingSnapshot } from "./pairing-snapshot";
import { pairingStatusLine, usbProblem, usbProblemText, usbStatusLine } from "./texts";
import type { UsbPanelState } from "./usb-panel-controller";

const VIEW_ID = "0a000000-0000-4000-8000-00000000000a";

describe("the USB card's texts", () => {
  const problems: ReadonlyArray<readonly [DeviceCode, string]> = [
    ["tessary_platform_unsupported", "当前 USB 入口仅支持 macOS，Windows 尚待接通。"],
    ["tessary_device_in_use", "设备正被其他工具占用，请先在对应工具中断开。"],
    ["tessary_auth_changed", "登录状态已变化，请重新登录后连接。"],
    ["tessary_invalid_selection", "设备已变化，请重新扫描。"],
    ["tessary_service_timeout", "设备未返回可用功能，请检查设备固件。"],
    ["tessary_connection_lost", "连接未完成，请检查 USB 数据线后重试。"],
    ["tessary_local_not_ready", "请先在设置中扫描并连接 USB 设备，再打开设备上的 Veltaro。"],
    ["tessary_local_busy", "USB 媒体已停止，请重新连接。"],
    ["tessary_owner_unavailable", "设备连接暂时不可用，请断开后重新扫描。"],
    ["tessary_media_unavailable", "设备连接暂时不可用，请断开后重新扫描。"],
  ];
  it.each(problems)("%s reads %s", (code, text) => {
    expect(usbProblemText(code)).toBe(text);
  });

  it("shows the controller's failure before the status's problem", () => {
    const snapshot = validateUsbStatus(usbStatus({ phase: "failed", problem: "tessary_device_in_use" }));
    expect(usbProblem({ snapshot, busy: false, error: "tessary_connection_lost" })).toBe(
      "连接未完成，请检查 USB 数据线后重试。",
    );
    expect(usbProblem({ snapshot, busy: false, error: null })).toBe("设备正被其他工具占用，请先在对应工具中断开。");
    expect(usbProblem({ snapshot: null, busy: false, error: null })).toBeNull();
  });

  // The reading line stands only until the port first answers: on a platform whose port answers
  // every request with a problem, no status ever comes and the card must not read for good.
  const failed = validateUsbStatus(usbStatus({ phase: "failed", problem: "tessary_device_in_use" }));
  const idle = validateUsbStatus(usbStatus({ phase: "idle" }));
  const statusLines: ReadonlyArray<readonly [string, UsbPanelState, string | null]> = [
    ["nothing answered yet", { snapshot: null, busy: false, error: null }, "正在读取本地状态"],
    ["the port answered with a problem", { snapshot: null, busy: false, error: "tessary_platform_unsupported" }, null],
    ["a scan runs before any status", { snapshot: null, busy: true, error: null }, null],
    ["a scan runs after a problem", { snapshot: null, busy: true, error: "tessary_platform_unsupported" }, null],
    ["a status came", { snapshot: idle, busy: false, error: null }, "尚未连接"],
    ["a status came, then a problem", { snapshot: failed, busy: false, error: "tessary_connection_lost" }, "连接已关闭"],
    ["a status came, and an operation runs", { snapshot: idle, busy: true, error: null }, "尚未连接"],
  ];
  it.each(statusLines)("the status line when %s", (_name, state, line) => {
    expect(usbStatusLine(state)).toBe(line);
  });
});

describe("the pairing panel's status line", () => {
  const view = (phase: string) => validatePairingSnapshot(viewSnapshot(VIEW_ID, phase, [49, 50, 51, 52, 53, 54]));
  const state = (changes: Partial<PairingPanelState>): PairingPanelState => ({
    view: view("compare"),
    busy: false,
    error: null,
    ...changes,
  });
  const rows: ReadonlyArray<readonly [string, PairingPanelState, string]> = [
    ["busy before anything", state({ busy: true, view: view("inactive"), error: "tessary_pairing_cleanup_unconfirmed" }), "正在检查配对状态…"],
    ["an inactive view before a cleanup failure", state({ view: view("inactive"), error: "tessary_pairing_cleanup_unconfirmed" }), "此配对界面已失效，请返回当前窗口后重新检查。"],
    ["the inactive code", state({ error: "tessary_pairing_inactive" }), "此配对界面已失效，请返回当前窗口后重新检查。"],
    ["a cleanup failure", state({ view: null, error: "tessary_pairing_cleanup_unconfirmed" }), "上次配对界面尚未确认关闭，请重新检查后再继续。"],
    ["any other failure before the phase", state({ error: "tessary_pairing_unavailable" }), "暂时无法检查配对状态，请重新检查。"],
    ["the phase", state({}), "请核对电脑和设备显示的六位数字。只有一致时才在两端确认。"],
    ["waiting for the device", state({ view: view("waiting_device") }), "本机已确认，正在等待设备端确认…"],
    ["a phase without a text", state({ view: view("unavailable") }), "设备的配对功能尚未开放。"],
    ["no view", state({ view: null }), "设备的配对功能尚未开放。"],
  ];
  it.each(rows)("%s", (_name, given, line) => {
    expect(pairingStatusLine(given)).toBe(line);
  });
});
