// @vitest-environment happy-dom
import { Editor } from "@tiptap/core";
import { afterEach, describe, expect, it } from "vitest";
import { BUILT_IN_OC } from "./built-in-oc";
import { ocEditorOptions, pastedLines, pastedSlice } from "./oc-editor-setup";

const editors: Editor[] = [];

function editorWith(markdown: string): Editor {
  const editor = new Editor({ ...ocEditorOptions(), element: document.createElement("div"), content: markdown });
  editors.push(editor);
  return editor;
}

/** Reads `markdown` into an editor and writes it back. */
const roundTrip = (markdown: string) => editorWith(markdown).getMarkdown();

afterEach(() => {
  editors.splice(0).forEach((editor) => editor.destroy());
});

describe("the OC editor's Markdown", () => {
  it("writes the built-in OC back unchanged", () => {
    expect(roundTrip(BUILT_IN_OC.instructions)).toBe(BUILT_IN_OC.instructions);
  });

  it("keeps the text of a backtick span, across a second reading too", () => {
    const once = roundTrip("她说 `暗号` 之后就走了。");
    expect(once).toContain("暗号");
    expect(editorWith(once).getText()).toBe("她说 `暗号` 之后就走了。");
    expect(roundTrip(once)).toBe(once);
  });

  // Each row: Markdown of a format the editor does not offer, and the text it keeps.
  const offFormats: ReadonlyArray<readonly [string, string]> = [
    ["> 引用的话", "引用的话"],
    ["#### 第四级", "第四级"],
    ["~~删掉~~的字", "删掉"],
    ["| 甲 | 乙 |\n| --- | --- |\n| 一 | 二 |", "甲"],
  ];
  it.each(offFormats)("keeps the text of %j", (markdown, kept) => {
    expect(editorWith(markdown).getText()).toContain(kept);
  });

  it("offers headings 1 to 3, bold, italic and both lists, lists indented by two spaces", () => {
    const markdown = "# 一\n\n## 二\n\n### 三\n\n**粗** *斜*\n\n- 甲\n  - 乙\n\n1. 丙\n2. 丁";
    const written = roundTrip(markdown);
    expect(written).toContain("# 一");
    expect(written).toContain("### 三");
    expect(written).toContain("**粗**");
    expect(written).toContain("*斜*");
    expect(written).toContain("\n  - 乙");
    expect(written).toContain("2. 丁");
  });
});

describe("pasting plain text", () => {
  // Each row: the clipboard's plain text and the lines it becomes.
  const rows: ReadonlyArray<readonly [string, readonly string[]]> = [
    ["一\r\n二", ["一", "二"]],
    ["一\r二", ["一", "二"]],
    ["一\n二", ["一", "二"]],
    ["一\r\n\r\n三", ["一", "", "三"]],
    ["一\n\r\n\r二", ["一", "", "", "二"]],
    ["\n", ["", ""]],
    ["只有一行", ["只有一行"]],
  ];
  it.each(rows)("splits %j into its lines", (text, lines) => {
    expect(pastedLines(text)).toEqual(lines);
  });

  it("replaces the selection with one paragraph per line, Markdown kept as literal text", () => {
    const editor = editorWith("旧的文字");
    editor.commands.selectAll();
    const { state } = editor;
    editor.view.dispatch(state.tr.replaceSelection(pastedSlice(state.schema, "第一行\r\n\r\n**第三行**")));
    const paragraphs = editor.getJSON().content!;
    expect(paragraphs.map((node) => node.type)).toEqual(["paragraph", "paragraph", "paragraph"]);
    expect(paragraphs.map((node) => (node.content as { text?: string }[] | undefined)?.map((leaf) => leaf.text).join("") ?? "")).toEqual([
      "第一行",
      "",
      "**第三行**",
    ]);
    expect(paragraphs[2]!.content![0]!.marks).toBeUndefined();
  });
});

describe("dropping into the editor", () => {
  it("is refused, with nothing inserted", () => {
    const editor = editorWith("原文");
    const drop = new Event("drop", { bubbles: true, cancelable: true });
    editor.view.dom.dispatchEvent(drop);
    expect(drop.defaultPrevented).toBe(true);
    expect(editor.getMarkdown()).toBe("原文");
  });
});
