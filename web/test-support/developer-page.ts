// The main window signed in with its conversation connected, and the developer window opened
// from its settings drawer: two pages of the product page in one browser context on the native
// double, which carries the shell's events between them.
import type { Page } from "playwright-core";
import { expect } from "vitest";
import type { ChromiumSuite } from "./browser";
import { DeveloperWindow } from "./browser-windows";
import { PRODUCT_DIST } from "./builds";
import { conversationDouble } from "./conversation-page";
import {
  ALICE,
  CharacterConfigs,
  TessaryDevice,
  type DirectSessions,
  type DoubleOptions,
  type NativeDouble,
} from "./native-double";
import { AvatarStageModel } from "./native-double/avatar-stage";

const WAIT = { timeout: 30_000 };

export interface TwoWindows {
  readonly main: Page;
  readonly developer: Page;
  readonly double: NativeDouble;
  readonly direct: DirectSessions;
  /** The stored character settings, which the developer window reads at once. */
  readonly configs: CharacterConfigs;
}

const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });

/** Opens both windows; `options` change the double's capabilities. */
export async function openMainAndDeveloper(chromium: ChromiumSuite, options: DoubleOptions = {}): Promise<TwoWindows> {
  const { double, direct } = conversationDouble(options);
  new AvatarStageModel(double);
  new TessaryDevice(double);
  const configs = new CharacterConfigs(direct);
  const developerWindow = new DeveloperWindow(double);
  const opened = await chromium.open({ double, folder: PRODUCT_DIST });
  developerWindow.bind(opened);
  const main = opened.page;
  await main.setViewportSize({ width: 800, height: 600 });
  await signInAs(main);
  await expect.poll(() => main.locator(".composer-status").count(), WAIT).toBe(0);

  await main.locator("nav.stage-controls").getByRole("button", { name: "设置", exact: true }).click();
  await button(main, "打开开发工具").click();
  const developer = await developerWindow.whenOpen();
  await developer.locator("main.dev-workspace").waitFor(WAIT);
  return { main, developer, double, direct, configs };
}

/** Signs Alice in on the main page's gate and waits for the shell. */
export async function signInAs(main: Page): Promise<void> {
  await main.getByLabel("用户名或邮箱", { exact: true }).fill(ALICE.username);
  await main.getByLabel("密码", { exact: true }).fill(ALICE.password);
  await button(main, "登录").click();
  await main.locator("main.mission-shell").waitFor(WAIT);
}
