// The device microphone panel in Chromium under the release policy, mounted by the harness page
// over the page's backend slot, which nothing fills in this build.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { useNativeDouble } from "../test-support/native-double";

const chromium = useChromium();

interface PanelInputs {
  active?: boolean;
  starting?: boolean;
  stopping?: boolean;
  connected?: boolean;
}

async function setInputs(page: Page, inputs: PanelInputs) {
  await page.evaluate(
    (p) => window.harness.setProps({ active: false, starting: false, stopping: false, connected: false, ...p }),
    inputs as Record<string, unknown>,
  );
}

const panel = (page: Page) => page.locator("[data-device-mic-panel]");

describe("the device microphone panel", () => {
  it("shows the status line, the button's label and whether it can be pressed, for each state", async () => {
    const double = useNativeDouble();
    const { page } = await chromium.open({ double, path: "/#device-mic-panel" });
    // Each row: the inputs, the status line, the button's label, and whether it is enabled.
    const rows: ReadonlyArray<readonly [PanelInputs, string, string, boolean]> = [
      [{}, "正在连接角色对话…", "结束设备收音", false],
      [{ connected: true }, "请按 Tessary 顶部 AI 键开始说话，再按一次结束；角色回答时可再次按键打断。", "结束设备收音", false],
      [{ connected: true, starting: true }, "正在等待 Tessary 麦克风就绪…", "结束设备收音", true],
      [{ connected: true, active: true }, "正在使用 Tessary 麦克风", "结束设备收音", true],
      [{ connected: true, active: true, stopping: true }, "正在使用 Tessary 麦克风", "正在结束收音…", false],
    ];
    for (const [inputs, line, label, enabled] of rows) {
      await setInputs(page, inputs);
      expect(await panel(page).getByRole("status").innerText()).toBe(line);
      const button = panel(page).getByRole("button");
      expect(await button.innerText()).toBe(label);
      expect(await button.isEnabled()).toBe(enabled);
    }
  });

  it("a press with an empty slot shows the failure text and invokes nothing", async () => {
    const double = useNativeDouble();
    const { page } = await chromium.open({ double, path: "/#device-mic-panel" });
    await setInputs(page, { connected: true, active: true });
    await panel(page).getByRole("button", { name: "结束设备收音", exact: true }).click();
    expect(await panel(page).getByRole("alert").innerText()).toBe("无法结束设备收音，请检查设备连接。");
    await panel(page).getByRole("button", { name: "结束设备收音", exact: true }).waitFor();
    expect(double.calls).toEqual([]);
  });
});
