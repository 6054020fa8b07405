// The conversation panel in Chromium: the composer mounted on the harness page over the real page
// service record (signed in through the double), a recording stage and a recording configuration
// handle, against the double's catalog, direct sessions, voice sessions and animation port.
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { directErrorText } from "../conversation/controller/codes";
import { useChromium } from "../test-support/browser";
import { deferred } from "../test-support/deferred";
import { fakeMicrophoneFlags } from "../test-support/fake-microphone";
import { catalogJson, modelJson } from "../test-support/model-catalog";
import { conversationDouble, pushAnswer } from "../test-support/conversation-page";
import {
  ALICE,
  AnimationPort,
  reject,
  value,
  type DirectSession,
  type DirectSessions,
  type NativeDouble,
  type SessionScript,
  type VoiceSessions,
} from "../test-support/native-double";

const chromium = useChromium(fakeMicrophoneFlags());

declare global {
  interface Window {
    /** What an application the test started answered: "true", "false" or its failure's code. */
    applied?: Promise<string>;
  }
}

const QUESTION = "今天天气怎么样？";

interface Composer {
  readonly page: Page;
  readonly double: NativeDouble;
  readonly direct: DirectSessions;
  readonly voice: VoiceSessions;
}

/** Opens the composer mount against a new double that `prepare` scripts, signs in and mounts. */
async function openComposer(prepare: (composer: Omit<Composer, "page">) => void = () => undefined): Promise<Composer> {
  const { double, voice, direct } = conversationDouble();
  double.on("avatar_background_restore", value(null));
  prepare({ double, direct, voice });
  const { page } = await chromium.open({ double, path: "/#composer" });
  await page.evaluate(async (credentials) => {
    await window.harness.pageServices().provider.signIn(credentials);
    window.harness.setProps({ ready: true });
  }, { username: ALICE.username, password: ALICE.password });
  return { page, double, direct, voice };
}

const status = (page: Page) => page.locator(".composer-status");

/** Waits until the conversation connected: the status line is gone. */
const connected = (page: Page) => expect.poll(() => status(page).count(), { timeout: 20_000 }).toBe(0);

const toolsState = (page: Page) => page.evaluate(() => window.harness.tools.toolsState());

/** A catalog whose `id` entry is changed by `change`. */
function catalogWith(id: string, change: (model: Record<string, any>) => void): Record<string, any> {
  const catalog = catalogJson();
  change(catalog.models.find((model: Record<string, any>) => model.id === id));
  return catalog;
}

describe("the conversation composer", () => {
  it("connects on its own, line by line, then sends a typed question and shows the reply", async () => {
    const catalog = deferred();
    const create = deferred();
    const { page, direct, voice } = await openComposer(({ direct }) => {
      direct.catalogHeld = catalog.promise;
      direct.next({ held: create.promise });
    });
    await expect.poll(() => status(page).textContent(), { timeout: 20_000 }).toBe("正在加载在线模型…");
    catalog.resolve();
    await expect.poll(() => status(page).textContent(), { timeout: 20_000 }).toBe("正在准备在线对话…");
    create.resolve();
    await connected(page);

    await page.fill("#direct-question-entry", QUESTION);
    await page.click(".composer-send");
    await expect.poll(() => voice.requests("voice_events_text").length, { timeout: 20_000 }).toBe(1);
    expect(voice.requests("voice_events_text")[0]).toMatchObject({ text: QUESTION });
    await expect.poll(() => page.inputValue("#direct-question-entry"), { timeout: 20_000 }).toBe("");
    expect(await page.textContent(".composer-send")).toBe("正在回答…");

    pushAnswer(await voice.session(), direct.session().sessionId, "晴天。");
    await expect.poll(() => page.textContent(".conversation-transcript"), { timeout: 20_000 }).toBe("查看回复晴天。");
    await expect.poll(() => page.textContent(".composer-send"), { timeout: 20_000 }).toBe("发送");
    expect(direct.sessions).toHaveLength(1);
  });

  it("lists a default model that cannot converse first, not selectable, and opens no session", async () => {
    const { page, direct } = await openComposer(({ direct }) => {
      const catalog = catalogJson();
      catalog.defaultModelId = "legacy-chat";
      catalog.models.push({ ...modelJson("legacy-chat"), providerId: "legacy-provider" });
      direct.catalog = catalog;
    });
    await expect.poll(() => page.getByText("当前对话暂不可用，请稍后重试。").count(), { timeout: 20_000 }).toBe(1);
    const { snapshots, actions } = await toolsState(page);
    const { models } = snapshots.model as { models: Array<Record<string, unknown>> };
    expect(models).toHaveLength(4);
    expect(models[0]).toMatchObject({ id: "legacy-chat", selectable: false });
    expect(models.slice(1).every((option) => option.selectable === true)).toBe(true);
    expect(actions.sort()).toEqual(["model:doubao-realtime", "model:gpt-realtime-2.1", "model:gpt-realtime-2.1-mini"]);
    expect(await page.isDisabled(".composer-send")).toBe(true);
    await page.waitForTimeout(500);
    expect(direct.sessions).toHaveLength(0);
  });

  it("keeps the mode on a model that does not hear speech, and a model tool lands in text mode there", async () => {
    const { page, voice } = await openComposer(({ direct }) => {
      direct.catalog = catalogWith("gpt-realtime-2.1", (model) => {
        model.capabilities.input.audio = "unsupported";
      });
    });
    await connected(page);
    expect(await page.getAttribute(".composer-mode", "aria-label")).toBe("切换到语音");
    await page.click(".composer-mode");
    await expect.poll(() => voice.opened.length, { timeout: 20_000 }).toBe(2);
    expect(await page.getAttribute(".composer-mode", "aria-label")).toBe("切换到文字");
    // The tools come back once the new conversation is idle again.
    await expect.poll(async () => (await toolsState(page)).actions, { timeout: 20_000 }).toContain("model:gpt-realtime-2.1");
    await page.evaluate(() => window.harness.tools.runTool("model:gpt-realtime-2.1"));
    await expect.poll(() => page.locator("#direct-question-entry").count(), { timeout: 20_000 }).toBe(1);
    expect(((await toolsState(page)).snapshots.model as Record<string, unknown>).modelId).toBe("gpt-realtime-2.1");
    await connected(page);
    expect(await page.isDisabled(".composer-mode")).toBe(true);
  });

  it("does not send on the Enter that confirms an input method's candidate, and sends on a plain Enter", async () => {
    const { page, voice } = await openComposer();
    await connected(page);
    await page.focus("#direct-question-entry");
    const cdp = await page.context().newCDPSession(page);
    // WebKit's order: the composition ends with the inserted text, then the Enter comes with key
    // code 229.
    await cdp.send("Input.imeSetComposition", { text: "你好", selectionStart: 2, selectionEnd: 2 });
    await cdp.send("Input.insertText", { text: "你好" });
    await cdp.send("Input.dispatchKeyEvent", {
      type: "keyDown",
      key: "Enter",
      code: "Enter",
      windowsVirtualKeyCode: 229,
      text: "\r",
    });
    await cdp.send("Input.dispatchKeyEvent", { type: "keyUp", key: "Enter", code: "Enter", windowsVirtualKeyCode: 229 });
    await page.waitForTimeout(500);
    expect(await page.inputValue("#direct-question-entry")).toBe("你好");
    expect(voice.requests("voice_events_text")).toHaveLength(0);

    await page.press("#direct-question-entry", "Enter");
    await expect.poll(() => voice.requests("voice_events_text").length, { timeout: 20_000 }).toBe(1);
    expect(voice.requests("voice_events_text")[0]).toMatchObject({ text: "你好" });
  });

  it("restarts only with a known revision, and applies one by closing the old session before the new", async () => {
    const { page, direct } = await openComposer();
    await connected(page);
    expect(await page.evaluate(() => window.harness.composer.bound().restart())).toBe(false);
    expect(direct.sessions).toHaveLength(1);
    expect(direct.session().closing).toBe(false);

    const applied = await page.evaluate(() => window.harness.composer.bound().apply("gpt-realtime-2.1", 9));
    expect(applied).toBe(true);
    expect(direct.sessions).toHaveLength(2);
    expect(direct.session(1).create).toMatchObject({ configurationRevision: 9 });
    const paths = direct.requests.map((r) => `${r.method} ${r.path}`);
    const closed = paths.indexOf(`POST /api/agents/${direct.session().agentUserId}/direct-sessions/${direct.session().sessionId}/close`);
    const created = paths.lastIndexOf(`POST /api/agents/${direct.session().agentUserId}/direct-sessions`);
    expect(closed).toBeGreaterThan(-1);
    expect(created).toBeGreaterThan(closed);
    // With the revision known now, a restart applies it again.
    expect(await page.evaluate(() => window.harness.composer.bound().restart())).toBe(true);
    expect(direct.sessions).toHaveLength(3);
  });

  // Each row: how the conversation built for a configuration fails to prove itself (the next
  // create's script, given the first session), and the alert the panel shows for it afterwards.
  it.each([
    [
      "comes back with the old session's id",
      (first: DirectSession): SessionScript => ({ sessionId: first.sessionId }),
      "无法建立角色对话，请检查连接后重试。",
    ],
    ["does not connect within 60 s", (): SessionScript => ({ neverAnswers: true }), "无法建立角色对话，请检查连接后重试。"],
    [
      "comes back with another revision",
      (): SessionScript => ({ configurationRevision: 11 }),
      directErrorText("direct_invalid_session"),
    ],
  ] as const)("after an applied configuration whose conversation %s, shows the failure and restarts afresh", async (_, script, alert) => {
    const { page, direct } = await openComposer();
    await connected(page);
    const next = script(direct.session());
    direct.next(next);
    if (next.neverAnswers === true) {
      await page.clock.install();
    }
    await page.evaluate(() => {
      window.applied = window.harness.composer.bound().apply("gpt-realtime-2.1", 9).then(
        (applied) => String(applied),
        (failure: Error) => failure.message,
      );
    });
    if (next.neverAnswers === true) {
      await expect.poll(() => direct.sessions.length, { timeout: 20_000 }).toBe(2);
      await page.clock.fastForward(60_000);
    }
    expect(await page.evaluate(() => window.applied)).toBe("character_config_connect_failed");

    await expect.poll(() => status(page).textContent(), { timeout: 20_000 }).toBe("在线对话连接失败");
    await expect.poll(() => page.getByRole("alert").textContent(), { timeout: 20_000 }).toBe(alert);
    expect(await page.isDisabled(".composer-send")).toBe(true);
    const restart = page.getByRole("button", { name: "重新开始" });
    expect(await restart.isEnabled()).toBe(true);

    await restart.click();
    await expect.poll(() => direct.sessions.length, { timeout: 20_000 }).toBe(3);
    await connected(page);
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(direct.session(2).sessionId).not.toBe(direct.session().sessionId);
    await page.fill("#direct-question-entry", QUESTION);
    expect(await page.isEnabled(".composer-send")).toBe(true);
  });

  it("cancels a spoken turn's preparation by replacing the conversation, and restarts after a provider error", async () => {
    const { page, double, voice } = await openComposer();
    await connected(page);
    // The text conversation's own warm worker started before the hold.
    await expect.poll(() => double.callsOf("animation_pcm_start").length, { timeout: 20_000 }).toBe(1);
    // The audio conversation warms its worker as soon as it is ready; that start is held, and the
    // spoken turn waits for the character at "正在准备角色…".
    const start = double.hold("animation_pcm_start");
    await page.click(".composer-mode");
    // The audio conversation's own session, not the text one's last state.
    await expect.poll(() => voice.opened.length, { timeout: 20_000 }).toBe(2);
    await connected(page);
    const opened = voice.opened.length;
    await start.until(1);
    await page.click(".composer-microphone");
    await expect.poll(() => page.textContent(".composer-microphone"), { timeout: 20_000 }).toBe("正在准备角色…");
    await page.getByRole("button", { name: "取消准备" }).click();
    await expect.poll(() => double.callsOf("animation_pcm_cancel").length, { timeout: 20_000 }).toBeGreaterThan(0);
    // The worker starts again for the conversations that follow.
    new AnimationPort(double);
    start.releaseAll(reject("animation_pcm_cancelled"));
    await expect.poll(() => voice.opened.length, { timeout: 20_000 }).toBe(opened + 1);
    await expect.poll(() => page.textContent(".composer-microphone"), { timeout: 20_000 }).toBe("开始语音提问");

    (await voice.session(opened)).push({ frame: { type: "error", error: { code: "gateway_daily_quota", message: "budget" } } });
    await expect
      .poll(() => page.getByRole("alert").textContent(), { timeout: 20_000 })
      .toBe(directErrorText("direct_daily_quota"));
    await page.getByRole("button", { name: "重新开始" }).click();
    await expect.poll(() => voice.opened.length, { timeout: 20_000 }).toBe(opened + 2);
    await connected(page);
    expect(await page.getByRole("alert").count()).toBe(0);
  });
});
