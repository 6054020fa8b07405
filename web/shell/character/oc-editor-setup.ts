// What the OC editor is made of, apart from React: the formats it offers, its Markdown reading and
// writing, and its paste and drop rules. Kept here so that the editor's behaviour can be checked
// on a bare editor, without a page.
import { Extension, type AnyExtension, type EditorOptions } from "@tiptap/core";
import { Markdown } from "@tiptap/markdown";
import { Fragment, Slice, type Schema } from "@tiptap/pm/model";
import type { EditorView } from "@tiptap/pm/view";
import StarterKit from "@tiptap/starter-kit";
import { CHARACTER_TEXTS } from "./character-texts";


/**
 * Inline code is not offered, and without it the Markdown reader drops the text inside a backtick
 * span ("a `b` c" would read as "a  c"), so an OC stored with backticks would lose words on its
 * first edit. The span is kept as plain text with its backticks; written back, they are escaped.
 */
const CodeSpanAsText = Extension.create({
  name: "codeSpanAsText",
  markdownTokenName: "codespan",
  parseMarkdown: (token, helpers) => helpers.createTextNode(token.raw ?? ""),
});

/** The editor's extensions: headings 1 to 3, bold, italic, the two lists, hard breaks, undo and
 *  redo; everything an OC has no use for is off. Lists are written indented by two spaces. */
export function ocEditorExtensions(): AnyExtension[] {
  return [
    StarterKit.configure({
      heading: { levels: [1, 2, 3] },
      link: false,
      underline: false,
      code: false,
      codeBlock: false,
      blockquote: false,
      horizontalRule: false,
      strike: false,
    }),
    Markdown.configure({ indentation: { style: "space", size: 2 } }),
    CodeSpanAsText,
  ];
}

/** The lines of pasted plain text: split at CR LF, CR or LF, empty lines kept. */
export function pastedLines(text: string): string[] {
  return text.split(/\r\n|\r|\n/);
}

/** One paragraph per line, each holding the line as text only (an empty line an empty
 *  paragraph), opened at both ends so that the first and last join the paragraphs around the
 *  selection they replace. */
export function pastedSlice(schema: Schema, text: string): Slice {
  const paragraphs = pastedLines(text).map((line) =>
    schema.nodes.paragraph!.create(null, line === "" ? null : schema.text(line)),
  );
  return new Slice(Fragment.fromArray(paragraphs), 1, 1);
}

/** Pasted plain text becomes paragraphs of text and is never read as Markdown or HTML; a paste
 *  without plain text is left to the editor. */
function handlePaste(view: EditorView, event: ClipboardEvent): boolean {
  const data = event.clipboardData;
  if (data === null || !Array.from(data.types).includes("text/plain")) {
    return false;
  }
  event.preventDefault();
  const slice = pastedSlice(view.state.schema, data.getData("text/plain"));
  view.dispatch(view.state.tr.replaceSelection(slice).scrollIntoView().setMeta("paste", true));
  return true;
}

/** The editor's options other than its content and editability. The page's policy allows no
 *  style element, so the editor's own rules come from its stylesheet, not from tiptap. */
export function ocEditorOptions(): Partial<EditorOptions> {
  return {
    extensions: ocEditorExtensions(),
    injectCSS: false,
    contentType: "markdown",
    editorProps: {
      attributes: {
        role: "textbox",
        "aria-label": CHARACTER_TEXTS.editorLabel,
        "aria-multiline": "true",
        class: "oc-editor-body",
      },
      handlePaste: (view, event) => handlePaste(view, event),
      handleDOMEvents: {
        // Dropped content would bring in whatever it carries: refused, wherever it lands.
        drop: (_view, event) => {
          event.preventDefault();
          return true;
        },
      },
    },
  };
}
