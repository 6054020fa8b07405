// @vitest-environment happy-dom
// The character settings panel over the page's own service transport to the double's stored
// settings: its texts by failure and by restart outcome, the dialog that guards the draft, and
// the history list.
import type { Editor } from "@tiptap/core";
import { createRoot } from "react-dom/client";
import { describe, expect, it, onTestFinished, vi } from "vitest";
import { createPageServices } from "../../clients/page-services";
// The double's modules themselves: its index also brings in file-reading helpers that need
// Node's URL, which this file's environment replaces.
import { CharacterConfigs } from "../../test-support/native-double/character-configs";
import { DirectSessions } from "../../test-support/native-double/direct-sessions";
import { NativeDouble } from "../../test-support/native-double/double";
import { ServiceApi } from "../../test-support/native-double/service-api";
import { ALICE, SignInModel } from "../../test-support/native-double/sign-in";
import { InProcessWindow } from "../../test-support/native-double/window-events";
import { BUILT_IN_OC } from "./built-in-oc";
import { CharacterConfigPanel, type CharacterConfigPanelProps } from "./CharacterConfigPanel";
import { characterErrorText, restartFailureText, restartOutcomeText } from "./character-texts";

const DOUBAO = "doubao-realtime";
// Hang guards only: a loaded machine may take seconds for what takes milliseconds alone.
const WAIT = { timeout: 15_000 };

/** The panel on a signed-in page with the double's stored settings, just mounted; `apply` stands
 *  for the conversation, and `prepare` scripts the stored settings before the panel reads them. */
async function openPanel(
  apply: CharacterConfigPanelProps["application"]["apply"] = async () => true,
  prepare: (configs: CharacterConfigs) => void = () => undefined,
) {
  const double = new NativeDouble();
  onTestFinished(() => double.assertClean());
  const model = new SignInModel(double);
  const direct = new DirectSessions(new ServiceApi(double, model));
  let clock = 1_765_000_000_000;
  const configs = new CharacterConfigs(direct, () => (clock += 60_000));
  prepare(configs);
  const services = createPageServices(new InProcessWindow(double, "main").invoke);
  await services.provider.signIn({ username: ALICE.username, password: ALICE.password });

  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  const getEpoch = () => services.authEpoch();
  root.render(<CharacterConfigPanel transport={services.transport} getEpoch={getEpoch} application={{ apply }} />);
  onTestFinished(() => {
    root.unmount();
    host.remove();
  });

  const text = () => host.textContent ?? "";
  const button = (label: string) =>
    [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === label);
  const click = (label: string) => {
    const found = button(label);
    expect(found, label).toBeDefined();
    found!.click();
  };
  /** The element `selector` finds, once there is one. */
  const element = <E extends Element = HTMLElement>(selector: string) =>
    vi.waitFor(() => {
      const found = host.querySelector<E>(selector);
      expect(found, selector).not.toBeNull();
      return found!;
    }, WAIT);
  const shown = (wanted: string) => vi.waitFor(() => expect(text()).toContain(wanted), WAIT);
  /** The select the label `name` names. */
  const labelled = (name: string) => {
    const label = [...host.querySelectorAll("label")].find((l) => l.textContent === name);
    expect(label, name).toBeDefined();
    return host.querySelector<HTMLSelectElement>(`select[id="${label!.htmlFor}"]`)!;
  };
  return { host, configs, text, button, click, element, shown, labelled };
}

/** The panel once it has read the stored setting and its editor can be typed in. */
async function mountPanel(apply?: CharacterConfigPanelProps["application"]["apply"]) {
  const opened = await openPanel(apply);
  const { host, shown } = opened;
  await shown("当前读取：内置设定");
  const body = await vi.waitFor(() => {
    const found = host.querySelector<HTMLElement & { editor: Editor }>(".oc-editor-body");
    expect(found?.getAttribute("contenteditable")).toBe("true");
    return found!;
  }, WAIT);
  /** Adds `addition` at the end of the draft through the editor. */
  const type = (addition: string) => {
    const { editor } = body;
    editor.commands.insertContentAt(editor.state.doc.content.size - 1, addition);
  };
  return { ...opened, body, type };
}

describe("the panel's texts", () => {
  // Each row: a failure code and its text.
  const errors: ReadonlyArray<readonly [string, string]> = [
    ["character_config_catalog_unavailable", "当前服务尚未提供音色配置目录，请更新服务后重试。"],
    ["character_config_load_failed", "无法读取角色设定，请检查登录和连接后重试。"],
    ["character_config_invalid", "设定内容或音色无效。请填写非空文字，避免特殊空字符，并缩短过长内容。"],
    ["character_config_conflict", "设定已在其他操作中更新，请重新读取后再修改。"],
    ["character_config_save_unconfirmed", "保存结果尚未确认，请重试原保存，或重新读取最新设定。"],
    ["character_config_revision_unavailable", "无法读取该历史版本，可能已超出保留范围。当前草稿保留，请刷新版本列表。"],
    ["character_config_too_large", "角色配置暂时不可用。"],
    ["character_config_stale", "角色配置暂时不可用。"],
    ["toString", "角色配置暂时不可用。"],
  ];
  it.each(errors)("shows %s as %j", (code, text) => {
    expect(characterErrorText(code)).toBe(text);
  });

  it("tells each restart outcome", () => {
    expect(restartOutcomeText("ready")).toBe("新对话已连接，正在使用已保存的设定。");
    expect(restartOutcomeText("not_connected")).toBe("设定已保存，但尚未重开对话，请重试。");
    expect(restartOutcomeText("not_saved")).toBeNull();
    expect(restartFailureText("direct_cleanup_unconfirmed")).toBe(
      "设定已保存，但会话清理尚未确认，无法确认新设定已生效，请重新启动应用。",
    );
    expect(restartFailureText("direct_session_failed")).toBe("设定已保存，但新对话未连接，请重试。");
    expect(restartFailureText(undefined)).toBe("设定已保存，但新对话未连接，请重试。");
  });
});

describe("CharacterConfigPanel", { timeout: 60_000 }, () => {
  // Each row: what the conversation's apply does, and the status the panel shows after the save.
  const outcomes: ReadonlyArray<readonly [string, () => Promise<boolean>, string]> = [
    ["declines", async () => false, "设定已保存，但尚未重开对话，请重试。"],
    ["fails unconfirmed", async () => Promise.reject(new Error("direct_cleanup_unconfirmed")), "请重新启动应用。"],
    ["fails otherwise", async () => Promise.reject(new Error("boom")), "设定已保存，但新对话未连接，请重试。"],
  ];
  it.each(outcomes)("after a save whose reopening %s, tells it and shows the saved revision", async (_, apply, status) => {
    const { click, shown, type, configs, host } = await mountPanel(apply);
    type("补");
    click("保存并重开对话");
    await shown(status);
    await shown("当前读取：已保存版本 1");
    expect(configs.revisions(DOUBAO).at(-1)!.instructions).toBe(BUILT_IN_OC.instructions + "补");
    expect(host.querySelector("[role='status']")?.textContent).toContain(status);
  });

  it("once the catalog has failed, stops saying it reads and tells the failure beside the model select, until a reload reads it", async () => {
    const { host, element, labelled, click, shown, text } = await openPanel(undefined, (configs) =>
      configs.next("catalog", { refusal: "api_timeout" }),
    );
    const problem = await element("[role='alert']");
    expect(problem.textContent).toBe("当前服务尚未提供音色配置目录，请更新服务后重试。");
    const model = labelled("模型");
    expect([...model.options].map((option) => option.textContent)).toEqual([""]);
    expect(text()).not.toContain("正在读取…");
    // The failure is told once, right after the select, which names it as its description.
    expect(model.nextElementSibling).toBe(problem);
    expect(model.getAttribute("aria-describedby")).toBe(problem.id);
    expect(model.getAttribute("aria-invalid")).toBe("true");
    expect(host.querySelectorAll("[role='alert']")).toHaveLength(1);

    click("重新读取");
    await shown("当前读取：内置设定");
    expect(model.value).toBe(DOUBAO);
    expect([...model.options].every((option) => option.textContent !== "")).toBe(true);
    expect(model.hasAttribute("aria-describedby")).toBe(false);
    expect(host.querySelector("[role='alert']")).toBeNull();
  });

  it("asks before a reload replaces the draft, and replaces it only when told to", async () => {
    const { click, type, text, host, button, element, body, configs } = await mountPanel();
    // Without a draft change nothing is asked.
    click("重新读取");
    expect(host.querySelector("[role='dialog']")).toBeNull();
    await vi.waitFor(() => expect(configs.requests.filter((r) => r.path.endsWith(DOUBAO))).toHaveLength(2), WAIT);
    await vi.waitFor(() => expect(body.getAttribute("contenteditable")).toBe("true"), WAIT);

    type("草稿");
    await vi.waitFor(() => expect(button("撤销本次修改")).toBeDefined(), WAIT);
    click("重新读取");
    const dialog = await element("[role='dialog']");
    expect(dialog.textContent).toContain("将重新读取已保存设定。当前草稿尚未保存，继续将替换草稿内容。");
    expect(document.activeElement?.textContent).toBe("保留草稿");
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    await vi.waitFor(() => expect(host.querySelector("[role='dialog']")).toBeNull(), WAIT);
    expect(body.editor.getMarkdown()).toBe(BUILT_IN_OC.instructions + "草稿");

    click("重新读取");
    await vi.waitFor(() => expect(button("继续替换")).toBeDefined(), WAIT);
    click("继续替换");
    await vi.waitFor(() => expect(button("撤销本次修改")).toBeUndefined(), WAIT);
    expect(text()).not.toContain("草稿尚未保存");
    await vi.waitFor(() => expect(host.querySelector<HTMLElement & { editor: Editor }>(".oc-editor-body")!.editor.getMarkdown()).toBe(BUILT_IN_OC.instructions), WAIT);
  });

  it("lists saved revisions, the stored one marked, and loads one as a draft", async () => {
    const { click, shown, type, host, element, configs, button } = await mountPanel();
    type("一");
    click("保存并重开对话");
    await shown("当前读取：已保存版本 1");
    type("二");
    click("保存并重开对话");
    await shown("当前读取：已保存版本 2");
    configs.saveElsewhere(DOUBAO, { instructions: "别处", voiceId: configs.revisions(DOUBAO)[0]!.voiceId });

    // Revision 1 is chosen in the same turn as the list appears, before anything else the page
    // had scheduled for that list has run: a choice made that early must stay.
    const choosing = new MutationObserver(() => {
      const list = host.querySelector<HTMLSelectElement>("select[aria-label='选择 OC 历史版本']");
      if (list !== null) {
        choosing.disconnect();
        list.value = "1";
        list.dispatchEvent(new Event("change", { bubbles: true }));
      }
    });
    choosing.observe(host, { childList: true, subtree: true });
    onTestFinished(() => choosing.disconnect());
    click("读取历史版本");
    const select = await element<HTMLSelectElement>("select[aria-label='选择 OC 历史版本']");
    const options = [...select.options].map((o) => [o.textContent, o.disabled]);
    expect(options[0]).toEqual(["请选择…", false]);
    expect(options.slice(1).map(([label]) => (label as string).replace(/ · .*?(（当前）)?$/, "$1"))).toEqual([
      "版本 3",
      "版本 2（当前）",
      "版本 1",
    ]);
    expect(options.slice(1).map(([, disabled]) => disabled)).toEqual([true, false, false]);
    await shown("设定已在其他操作中更新，请重新读取后再修改。");

    await vi.waitFor(() => expect(button("载入所选版本")?.disabled).toBe(false), WAIT);
    expect(select.value).toBe("1");
    click("载入所选版本");
    await shown("已载入版本 1 的草稿，保存后将创建新版本并重开对话。");
    // The status line can render before the editor has taken the loaded draft as its value.
    await vi.waitFor(
      () =>
        expect(host.querySelector<HTMLElement & { editor: Editor }>(".oc-editor-body")!.editor.getMarkdown()).toBe(
          BUILT_IN_OC.instructions + "一",
        ),
      WAIT,
    );
  });
});
