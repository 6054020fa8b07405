// @vitest-environment happy-dom
// The OC editor as a component: what it reports, what it takes from outside without reporting,
// its counter and its toolbar.
import type { Editor } from "@tiptap/core";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it } from "vitest";
import OcEditor from "./OcEditor";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const roots: Root[] = [];
afterEach(() => {
  act(() => roots.splice(0).forEach((root) => root.unmount()));
  document.body.replaceChildren();
});

function mount(value: string, disabled = false) {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  roots.push(root);
  const reported: string[] = [];
  const render = (next: string, nextDisabled = disabled) =>
    act(() => root.render(<OcEditor value={next} disabled={nextDisabled} onChange={(md) => reported.push(md)} />));
  render(value);
  const body = host.querySelector<HTMLElement & { editor: Editor }>(".oc-editor-body")!;
  const counter = () => host.querySelector(".oc-editor-counter")!;
  const button = (label: string) =>
    [...host.querySelectorAll<HTMLButtonElement>("[role='toolbar'] button")].find((b) => b.textContent === label)!;
  return { host, body, editor: body.editor, reported, render, counter, button };
}

describe("OcEditor", () => {
  it("is a labelled multi-line text box holding the value", () => {
    const { body, editor } = mount("## 标题\n\n正文");
    expect(body.getAttribute("role")).toBe("textbox");
    expect(body.getAttribute("aria-label")).toBe("角色 OC 富文本编辑器");
    expect(body.getAttribute("aria-multiline")).toBe("true");
    expect(editor.getMarkdown()).toBe("## 标题\n\n正文");
  });

  it("reports each change of its Markdown once, and takes outside values and editability without reporting", () => {
    const { editor, reported, render } = mount("第一段");
    act(() => editor.commands.insertContentAt(editor.state.doc.content.size - 1, "加"));
    expect(reported).toEqual(["第一段加"]);
    // A transaction that leaves the Markdown as it is reports nothing.
    act(() => editor.commands.setTextSelection(1));
    expect(reported).toEqual(["第一段加"]);

    render("另一段");
    expect(editor.getMarkdown()).toBe("另一段");
    render("另一段", true);
    expect(editor.isEditable).toBe(false);
    render("另一段", false);
    expect(editor.isEditable).toBe(true);
    expect(reported).toEqual(["第一段加"]);
  });

  it("counts characters in UTF-16 units and bytes in UTF-8, and alerts above 15,360 bytes", () => {
    const { counter, render } = mount("a😀设定");
    expect(counter().textContent).toBe("5 字符 · 11 / 15360 字节");
    expect(counter().getAttribute("role")).toBeNull();

    const full = "设定".repeat(2_560);
    render(full);
    expect(counter().textContent).toBe("5120 字符 · 15360 / 15360 字节");
    expect(counter().getAttribute("role")).toBeNull();

    render(full + "a");
    expect(counter().getAttribute("role")).toBe("alert");
    expect(counter().textContent).toBe("5121 字符 · 15361 / 15360 字节 设定过长，请缩短后保存。");
  });

  it("formats through its toolbar, shows what is active, and offers nothing while disabled", () => {
    const { editor, button, render, reported } = mount("一段\n\n二段");
    const labels = ["标题", "粗体", "斜体", "项目列表", "编号列表", "撤销", "重做"];
    expect(labels.every((label) => button(label) !== undefined)).toBe(true);
    expect(button("撤销").disabled).toBe(true);

    act(() => button("标题").click());
    expect(editor.getMarkdown()).toBe("## 一段\n\n二段");
    expect(button("标题").getAttribute("aria-pressed")).toBe("true");
    expect(button("撤销").disabled).toBe(false);
    act(() => button("撤销").click());
    expect(editor.getMarkdown()).toBe("一段\n\n二段");
    expect(button("标题").getAttribute("aria-pressed")).toBe("false");
    expect(reported).toEqual(["## 一段\n\n二段", "一段\n\n二段"]);

    // The toolbar keeps the focus where it is.
    const press = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    button("粗体").dispatchEvent(press);
    expect(press.defaultPrevented).toBe(true);

    render("一段\n\n二段", true);
    expect(labels.every((label) => button(label).disabled)).toBe(true);
  });
});
