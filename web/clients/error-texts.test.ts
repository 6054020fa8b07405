// The fixed texts behind the sign-in, updater and device-output codes.
import { describe, expect, it } from "vitest";
import { DEVICE_CODES } from "./device/codes";
import {
  AUTH_TEXTS,
  DEVICE_OUTPUT_DEFAULT_TEXT,
  DEVICE_OUTPUT_TEXTS,
  UPDATER_DEFAULT_TEXT,
  UPDATER_TEXTS,
  authText,
  deviceOutputFailure,
  deviceOutputText,
  updaterText,
} from "./error-texts";
import { AUTH_CODES, UPDATER_CODES } from "./errors";

describe("sign-in texts", () => {
  it("has a text for each of the 15 codes and nothing else", () => {
    expect(Object.keys(AUTH_TEXTS).sort()).toEqual([...AUTH_CODES].sort());
    expect(new Set(AUTH_CODES.map(authText)).size).toBe(15);
    expect(authText("auth_invalid_otp")).toBe("验证码无效、已过期或尝试次数过多，请重新发送并填写最新验证码。");
    expect(authText("auth_cancelled")).toBe("登录请求已取消。");
  });

  it.each(["auth_unknown", "api_timeout", "toString", "", "AUTH_TIMEOUT"])(
    "shows %j as a transport failure",
    (code) => {
      expect(authText(code)).toBe("登录服务暂不可用，会话关闭状态尚未确认，请稍后重试。");
    },
  );
});

describe("updater texts", () => {
  it("has a row for four codes, and the default text for updater_unavailable and any other", () => {
    expect(Object.keys(UPDATER_TEXTS)).toHaveLength(4);
    expect(new Set(UPDATER_CODES.map(updaterText)).size).toBe(5);
    expect(updaterText("updater_check_failed")).toBe("检查更新失败，请稍后重试。");
    for (const code of ["updater_unavailable", "updater_gone", "constructor", "auth_timeout"]) {
      expect(updaterText(code)).toBe("更新暂时不可用，请稍后重试。");
    }
    expect(UPDATER_DEFAULT_TEXT).toBe("更新暂时不可用，请稍后重试。");
  });
});

describe("device-output texts", () => {
  it("has rows for eight device codes, and the default text for the other 25", () => {
    const rows = Object.keys(DEVICE_OUTPUT_TEXTS);
    expect(rows).toHaveLength(8);
    for (const code of rows) {
      expect(DEVICE_CODES).toContain(code);
    }
    expect(DEVICE_CODES).toHaveLength(33);
    const defaults = DEVICE_CODES.filter((code) => deviceOutputText(code) === DEVICE_OUTPUT_DEFAULT_TEXT);
    expect(defaults).toHaveLength(25);
    expect(deviceOutputText("tessary_local_not_ready")).toBe("请先在设置中扫描并连接 USB 设备，再打开设备上的 Veltaro。");
  });

  // Each row: a failure, and the panel's code and text for it.
  it.each([
    ["tessary_local_busy", "tessary_local_busy", "USB 媒体已停止，请重新连接。"],
    ["nope", "tessary_owner_unavailable", "USB 媒体已停止，请重新连接。"],
    ["tessary_local_timeout", "tessary_local_timeout", "本次 USB 连接等待超时，请重新连接并在设备上确认。"],
    [new Error("tessary_local_invalid"), "tessary_local_invalid", "USB 媒体连接异常，已停止连接，请重试。"],
    ["tessary_snapshot_invalid", "tessary_owner_unavailable", "USB 媒体已停止，请重新连接。"],
    [{ code: "tessary_local_timeout" }, "tessary_owner_unavailable", "USB 媒体已停止，请重新连接。"],
    [undefined, "tessary_owner_unavailable", "USB 媒体已停止，请重新连接。"],
  ] as const)("reports %j as its code and text", (failure, code, message) => {
    expect(deviceOutputFailure(failure)).toEqual({ code, message });
  });
});
