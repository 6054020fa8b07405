// The character settings in the developer window, in Chromium: the panel over the bridge to the
// signed-in main window, its editor loaded on demand under the page's policy, pasting and
// dropping into it, save-and-reopen ending in a new conversation on the saved revision, the retry
// of a save whose answer was lost, and the history and the dialog that guard the draft.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { BUILT_IN_OC } from "../shell/character/built-in-oc";
import { useChromium } from "../test-support/browser";
import { expectReadableSelects } from "../test-support/contrast";
import { openMainAndDeveloper } from "../test-support/developer-page";

const chromium = useChromium();
const WAIT = { timeout: 30_000 };
const DOUBAO = "doubao-realtime";

const button = (page: Page, name: string) => page.getByRole("button", { name, exact: true });

async function openPanel() {
  const windows = await openMainAndDeveloper(chromium);
  const { developer } = windows;
  const panel = developer.getByRole("region", { name: "角色设定与声音", exact: true });
  await panel.getByText("当前读取：内置设定", { exact: true }).waitFor(WAIT);
  const body = panel.locator(".oc-editor-body");
  await body.waitFor(WAIT);
  await expect.poll(() => body.getAttribute("contenteditable"), WAIT).toBe("true");
  return { ...windows, panel, body };
}

/** The counter's text. */
const counterOf = (panel: Locator) => panel.locator(".oc-editor-counter").innerText();

/** Dispatches `type` on the editing area with a clipboard holding `data`; whether the page
 *  prevented the default. */
function dispatchWithData(body: Locator, type: "paste" | "drop", data: Record<string, string>) {
  return body.evaluate(
    (element, [type, data]) => {
      const transfer = new DataTransfer();
      for (const [format, text] of Object.entries(data)) {
        transfer.setData(format, text);
      }
      const box = element.getBoundingClientRect();
      const at = { clientX: box.left + box.width / 2, clientY: box.top + box.height / 2 };
      const event =
        type === "paste"
          ? new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true, cancelable: true })
          : new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true, ...at });
      element.dispatchEvent(event);
      return event.defaultPrevented;
    },
    [type, data] as const,
  );
}

describe("the character settings panel", () => {
  it("loads its editor under the page's policy, counts while typing, pastes plain lines only and refuses a drop", async () => {
    const { panel, body } = await openPanel();
    expect(await body.getAttribute("role")).toBe("textbox");
    expect(await body.getAttribute("aria-label")).toBe("角色 OC 富文本编辑器");
    // The editor's own stylesheet came with its script.
    expect(["pre-wrap", "break-spaces"]).toContain(await body.evaluate((element) => getComputedStyle(element).whiteSpace));

    const length = BUILT_IN_OC.instructions.length;
    const bytes = new TextEncoder().encode(BUILT_IN_OC.instructions).length;
    expect(await counterOf(panel)).toBe(`${length} 字符 · ${bytes} / 15360 字节`);
    await body.click();
    await body.press("Control+End");
    await body.pressSequentially("好");
    await expect.poll(() => counterOf(panel), WAIT).toBe(`${length + 1} 字符 · ${bytes + 3} / 15360 字节`);
    // A draft change offers to undo it.
    await button(panel.page(), "撤销本次修改").waitFor(WAIT);

    await body.press("Control+A");
    expect(
      await dispatchWithData(body, "paste", { "text/html": "<b>x</b>", "text/plain": "第一行\r\n\r\n**第三行**" }),
    ).toBe(true);
    await expect.poll(() => body.locator("p").allTextContents(), WAIT).toEqual(["第一行", "", "**第三行**"]);
    expect(await body.locator("> *").count()).toBe(3);
    expect(await body.locator("b, strong").count()).toBe(0);

    expect(await dispatchWithData(body, "drop", { "text/plain": "丢进来" })).toBe(true);
    expect(await body.locator("p").allTextContents()).toEqual(["第一行", "", "**第三行**"]);
  });

  it("saves and reopens the main window's conversation on the saved revision", async () => {
    const { developer, panel, body, configs, direct } = await openPanel();
    await body.click();
    await body.press("Control+End");
    await body.pressSequentially("补充");
    const sessions = direct.sessions.length;
    await button(developer, "保存并重开对话").click();
    await panel.getByText("新对话已连接，正在使用已保存的设定。", { exact: true }).waitFor(WAIT);
    await panel.getByText("当前读取：已保存版本 1", { exact: true }).waitFor(WAIT);

    expect(configs.revisions(DOUBAO).at(-1)!.instructions).toBe(BUILT_IN_OC.instructions + "补充");
    // The main window's composer was rebuilt, its new session asking for the new revision.
    await expect.poll(() => direct.sessions.length, WAIT).toBeGreaterThan(sessions);
    expect(direct.sessions.at(-1)!.create).toMatchObject({ modelId: DOUBAO, configurationRevision: 1 });
  });

  it("retries a save whose answer was lost under the same request id", async () => {
    const { developer, panel, body, configs } = await openPanel();
    configs.next("save", { answerLost: true });
    await body.click();
    await body.press("Control+End");
    await body.pressSequentially("一");
    await button(developer, "保存并重开对话").click();
    await panel.getByText("保存结果尚未确认，请重试原保存，或重新读取最新设定。", { exact: true }).waitFor(WAIT);
    await button(developer, "重试保存并重开对话").waitFor(WAIT);
    // The draft cannot change while the outcome is open.
    expect(await body.getAttribute("contenteditable")).toBe("false");

    await button(developer, "重试保存并重开对话").click();
    await panel.getByText("新对话已连接，正在使用已保存的设定。", { exact: true }).waitFor(WAIT);
    const posts = configs.requests.filter((request) => request.method === "POST");
    expect(posts).toHaveLength(2);
    const [first, second] = posts.map((request) => request.body as { requestId: string; expectedRevision: number });
    expect(second!.requestId).toBe(first!.requestId);
    expect(second!.expectedRevision).toBe(0);
    expect(configs.revisions(DOUBAO)).toHaveLength(2);
  });

  it("shows a newer revision disabled, and keeps the draft when the dialog is dismissed with Escape", async () => {
    const { developer, panel, body, configs } = await openPanel();
    configs.saveElsewhere(DOUBAO, { instructions: "别处保存的设定", voiceId: configs.revisions(DOUBAO)[0]!.voiceId });
    await button(developer, "读取历史版本").click();
    const select = panel.getByLabel("选择 OC 历史版本", { exact: true });
    await select.waitFor(WAIT);
    const newer = select.locator("option", { hasText: /^版本 1 · / });
    expect(await newer.isDisabled()).toBe(true);
    // The model, the voice and the history select, a disabled option among them, all readable.
    expect(await panel.locator("select").count()).toBe(3);
    await expectReadableSelects(panel);
    await panel.getByText("设定已在其他操作中更新，请重新读取后再修改。", { exact: true }).waitFor(WAIT);

    await body.click();
    await body.press("Control+End");
    await body.pressSequentially("草稿");
    await button(developer, "恢复默认 OC").click();
    const dialog = developer.getByRole("dialog", { name: "放弃未保存的修改？", exact: true });
    await dialog.waitFor(WAIT);
    expect(await dialog.innerText()).toContain("将恢复内置默认 OC。当前草稿尚未保存，继续将替换草稿内容。");
    expect(await button(developer, "保留草稿").evaluate((element) => element === document.activeElement)).toBe(true);
    await developer.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached", ...WAIT });
    expect(await body.innerText()).toContain("草稿");
  });
});
