// The sign-in screens in Chromium under the release policy: the harness page mounts the gate over
// its page service record, and the native double's sign-in model plays the native side and the
// service. Throughout, no console line holds a password or a token, and page storage stays empty.
import { join } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { WEB_DIR } from "../test-support/builds";
import { ALICE, SignInModel, json, useNativeDouble } from "../test-support/native-double";
import { PATIENTLY } from "../test-support/patience";

const chromium = useChromium();
const SCREENSHOTS = join(WEB_DIR, "test-results", "screenshots");

const ANN = { id: "user-ann", name: "Ann", email: "ann@example.com", password: "ann's password" };

async function openMount(mount: string) {
  const double = useNativeDouble();
  const model = new SignInModel(double);
  const { page } = await chromium.open({ double, path: `/#${mount}` });
  const lines: string[] = [];
  page.on("console", (message) => lines.push(message.text()));
  page.on("pageerror", (error) => lines.push(String(error)));
  return { double, model, page, lines };
}

const field = (page: Page, label: string) => page.getByLabel(label, { exact: true });
const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });
const shows = (page: Page, text: string) => page.getByText(text, { exact: true }).waitFor();
const alertText = (page: Page) => page.getByRole("alert").innerText();

/** Fails unless nothing the page logged holds one of `secrets`, and page storage is empty. */
async function expectNoSecrets(opened: Awaited<ReturnType<typeof openMount>>, secrets: readonly string[]) {
  const issued = [...opened.model.issued.keys(), ...(opened.model.installed ? [opened.model.installed.token] : [])];
  for (const line of opened.lines) {
    for (const secret of [...secrets, ...issued]) {
      expect(line).not.toContain(secret);
    }
  }
  expect(await opened.page.evaluate(() => [localStorage.length, sessionStorage.length])).toEqual([0, 0]);
}

describe("signing in", () => {
  it("empties the password at once, shows the sign-in running, then the signed-in card and the gate's children", async () => {
    const opened = await openMount("sign-in-gate");
    const { page, model } = opened;
    await field(page, "用户名或邮箱").fill(" alice ");
    await field(page, "密码").fill(ALICE.password);
    const hold = model.holdFetch();
    await button(page, "登录").click();
    expect(await field(page, "密码").inputValue()).toBe("");
    await button(page, "正在登录…").waitFor();
    expect(await page.locator("[data-sign-in-frame]").getAttribute("aria-busy")).toBe("true");
    await hold.until(1);
    model.unholdFetch();
    const card = page.getByRole("region", { name: "已登录" });
    await card.getByText("Alice", { exact: true }).waitFor();
    expect(await card.innerText()).toContain("身份");
    await card.getByText("marlect:user-alice", { exact: true }).waitFor();
    expect(await page.locator("[data-gate-child]").innerText()).toBe("marlect:user-alice");
    expect(model.fetches()[0]!.bodyJson).toBe(JSON.stringify({ username: "alice", password: ALICE.password, rememberMe: true }));
    await expectNoSecrets(opened, [ALICE.password]);
  });

  it("shows the text of a wrong password as an alert", async () => {
    const opened = await openMount("sign-in-gate");
    await field(opened.page, "用户名或邮箱").fill("alice");
    await field(opened.page, "密码").fill("not the password");
    await button(opened.page, "登录").click();
    await opened.page.getByRole("alert").waitFor();
    expect(await alertText(opened.page)).toBe("请输入有效的账号和密码，或检查登录信息是否正确。");
    await shows(opened.page, "未登录");
    await expectNoSecrets(opened, ["not the password"]);
  });

  it("offers the e-mail verification of an account that is not verified yet, for the address typed", async () => {
    const opened = await openMount("sign-in-gate");
    opened.model.accounts.push({ ...ANN, verified: false });
    await field(opened.page, "用户名或邮箱").fill(` ${ANN.email} `);
    await field(opened.page, "密码").fill(ANN.password);
    await button(opened.page, "登录").click();
    await shows(opened.page, "请先验证邮箱，再登录。");
    await button(opened.page, "验证邮箱").click();
    await shows(opened.page, "验证你的邮箱");
    await shows(opened.page, `向 ${ANN.email} 发送验证码后，在此完成验证。`);
    expect(await opened.page.getByRole("alert").count()).toBe(0);
    await expectNoSecrets(opened, [ANN.password]);
  });
});

describe("registering", () => {
  it("checks the passwords agree, signs up, sends a code with its resend wait, and verifies", async () => {
    const opened = await openMount("sign-in-gate");
    const { page, model } = opened;
    await button(page, "没有账号？注册账号").click();
    await shows(page, "创建你的账号");
    await field(page, "昵称").fill(` ${ANN.name} `);
    await field(page, "邮箱").fill(ANN.email);
    await field(page, "密码（8–128 位）").fill(ANN.password);
    await field(page, "确认密码").fill(`${ANN.password}!`);
    await button(page, "注册").click();
    await shows(page, "两次输入的密码不一致，请重新输入。");
    expect([await field(page, "密码（8–128 位）").inputValue(), await field(page, "确认密码").inputValue()]).toEqual(["", ""]);
    expect(model.fetches()).toEqual([]);

    await field(page, "密码（8–128 位）").fill(ANN.password);
    await field(page, "确认密码").fill(ANN.password);
    await button(page, "注册").click();
    await shows(page, "验证你的邮箱");
    expect(model.fetches()[0]).toMatchObject({ op: "signup", bodyJson: JSON.stringify({ name: "Ann", email: ANN.email, password: ANN.password }) });

    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    await button(page, "发送验证码").click();
    await shows(page, "验证码已发送，请查收邮箱。");
    const resend = page.getByRole("button", { name: /秒后可重发$|^发送验证码$/ });
    expect(await resend.innerText()).toBe("60 秒后可重发");
    expect(await resend.isDisabled()).toBe(true);
    await page.clock.runFor(1000);
    await page.getByText("59 秒后可重发", { exact: true }).waitFor();
    await page.clock.runFor(58_000);
    await page.getByText("1 秒后可重发", { exact: true }).waitFor();
    expect(await resend.isDisabled()).toBe(true);
    await page.clock.runFor(1000);
    await button(page, "发送验证码").waitFor();
    expect(await button(page, "发送验证码").isEnabled()).toBe(true);
    await page.clock.resume();

    await field(page, "邮箱验证码").fill("123456");
    await button(page, "验证邮箱").click();
    await shows(page, "邮箱验证成功");
    await shows(page, "请使用刚注册的邮箱和密码登录。");
    expect(model.fetches().at(-1)).toMatchObject({ op: "verifyotp", bodyJson: JSON.stringify({ email: ANN.email, otp: "123456" }) });
    await button(page, "返回登录").click();
    await shows(page, "欢迎回来");
    await expectNoSecrets(opened, [ANN.password]);
  });

  it("asks for a valid address before it opens the verification", async () => {
    const { page } = await openMount("sign-in-gate");
    await button(page, "没有账号？注册账号").click();
    await field(page, "邮箱").fill("ann@example");
    await button(page, "已收到验证邮件？验证邮箱").click();
    await shows(page, "请先填写有效的注册邮箱。");
    await field(page, "邮箱").fill(` ${ANN.email} `);
    await button(page, "已收到验证邮件？验证邮箱").click();
    await shows(page, `向 ${ANN.email} 发送验证码后，在此完成验证。`);
  });
});

describe("restoring and signing out", () => {
  it("restores a saved sign-in and signs out, reporting an unconfirmed remote sign-out and a store that could not be cleared", async () => {
    const opened = await openMount("sign-in-gate");
    const { page, model } = opened;
    const restore = async () => {
      model.store.saved = model.issue(ALICE.id);
      await button(page, "恢复保存的登录").click();
      await page.getByRole("region", { name: "已登录" }).waitFor();
    };

    await restore();
    await button(page, "注销").click();
    await shows(page, "欢迎回来");
    await shows(page, "未登录");
    expect(await page.getByText("本地登录信息已清除，但远程注销尚未确认。").count()).toBe(0);

    await restore();
    model.script("logout", json(500, {}));
    await button(page, "注销").click();
    await shows(page, "本地登录信息已清除，但远程注销尚未确认。");

    await restore();
    model.store.clearFails = true;
    await button(page, "注销").click();
    await button(page, "重试注销").waitFor();
    expect(await alertText(page)).toBe("已退出登录界面，但会话关闭和本地登录信息清除尚未完全确认。请重试注销；不要认为本地凭据已删除。");
    model.store.clearFails = false;
    await button(page, "重试注销").click();
    await shows(page, "本地登录信息已清除，但远程注销尚未确认。");
    expect(await button(page, "重试注销").count()).toBe(0);
    expect(model.store.saved).toBeNull();
    await expectNoSecrets(opened, []);
  });

  it("shows the card on its own only while signed in, and signs out from it", async () => {
    const opened = await openMount("signed-in-panel");
    const { page } = opened;
    expect(await page.locator("#root").innerText()).toBe("");
    await page.evaluate((credentials) => window.harness.pageServices().provider.signIn(credentials), { username: ALICE.email, password: ALICE.password });
    const card = page.getByRole("region", { name: "已登录" });
    await card.getByText(ALICE.email, { exact: true }).waitFor();
    expect(await card.innerText()).toContain("邮箱");
    await button(page, "注销").click();
    await card.waitFor({ state: "detached" });
    await expect.poll(() => opened.model.store.saved, PATIENTLY).toBeNull();
    expect(await page.locator("#root").innerText()).toBe("");
    await expectNoSecrets(opened, [ALICE.password]);
  });
});

describe("disabled", () => {
  it("says so, disables every control and empties the password typed before", async () => {
    const opened = await openMount("sign-in-gate");
    const { page } = opened;
    await field(page, "用户名或邮箱").fill("alice");
    await field(page, "密码").fill(ALICE.password);
    await page.locator("[data-harness=toggle-enabled]").click();
    await shows(page, "登录尚未启用。");
    expect(await field(page, "密码").inputValue()).toBe("");
    const controls = page.locator("[data-sign-in-frame] :is(button, input)");
    expect(await controls.count()).toBeGreaterThan(4);
    for (const control of await controls.all()) {
      expect(await control.isDisabled()).toBe(true);
    }
    expect(opened.double.calls.filter((call) => call.command.startsWith("auth_"))).toEqual([]);
    await expectNoSecrets(opened, [ALICE.password]);
  });
});

describe("for a person to look at", () => {
  // Written under test-results/screenshots and attached to the test's report.
  it("attaches screenshots of the sign-in screen and the registration panel", async ({ annotate }) => {
    const { page } = await openMount("sign-in-gate");
    await page.setViewportSize({ width: 1280, height: 800 });
    const attach = async (title: string, file: string) => {
      const path = join(SCREENSHOTS, file);
      await page.screenshot({ path, fullPage: true });
      await annotate(`${title}: ${path}`, "screenshot", { path, contentType: "image/png" });
    };
    await shows(page, "欢迎回来");
    await attach("the sign-in screen", "sign-in-screen.png");
    await button(page, "没有账号？注册账号").click();
    await shows(page, "创建你的账号");
    await attach("the registration panel", "registration-panel.png");
  });
});
