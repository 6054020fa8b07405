// The rich-text editor of a character's OC. The page loads it on demand, as a script and a
// stylesheet of its own. It holds the last Markdown value it knows: its own changes are reported
// once each, and a value from outside replaces the content without being reported back.
import { EditorContent, useEditor, useEditorState, type ChainedCommands, type Editor } from "@tiptap/react";
import { useEffect, useRef, useState } from "react";
import { utf8Length } from "../../clients/validate";
import { CHARACTER_TEXTS, ocCounterText } from "./character-texts";
import { MAX_OC_BYTES } from "./config-records";
import { ocEditorOptions } from "./oc-editor-setup";
import "./oc-editor.css";

export interface OcEditorProps {
  /** The OC as Markdown. */
  readonly value: string;
  readonly disabled: boolean;
  readonly onChange: (markdown: string) => void;
}

interface Tool {
  readonly label: string;
  readonly run: (editor: Editor) => void;
  /** Whether the tool's format is on at the selection; none for undo and redo. */
  readonly active?: (editor: Editor) => boolean;
  readonly possible?: (editor: Editor) => boolean;
}

/** A tool that toggles `format` at the selection and shows whether it is on there. */
const formatTool = (
  label: string,
  format: string,
  toggle: (chain: ChainedCommands) => ChainedCommands,
  attributes?: Record<string, unknown>,
): Tool => ({
  label,
  run: (editor) => toggle(editor.chain().focus()).run(),
  active: (editor) => editor.isActive(format, attributes),
});

const TOOLS: readonly Tool[] = [
  formatTool(CHARACTER_TEXTS.toolHeading, "heading", (c) => c.toggleHeading({ level: 2 }), { level: 2 }),
  formatTool(CHARACTER_TEXTS.toolBold, "bold", (c) => c.toggleBold()),
  formatTool(CHARACTER_TEXTS.toolItalic, "italic", (c) => c.toggleItalic()),
  formatTool(CHARACTER_TEXTS.toolBulletList, "bulletList", (c) => c.toggleBulletList()),
  formatTool(CHARACTER_TEXTS.toolOrderedList, "orderedList", (c) => c.toggleOrderedList()),
  {
    label: CHARACTER_TEXTS.toolUndo,
    run: (editor) => editor.chain().focus().undo().run(),
    possible: (editor) => editor.can().undo(),
  },
  {
    label: CHARACTER_TEXTS.toolRedo,
    run: (editor) => editor.chain().focus().redo().run(),
    possible: (editor) => editor.can().redo(),
  },
];

const TOOL_BUTTON =
  "rounded border border-slate-300 bg-white px-2 py-0.5 text-xs enabled:hover:bg-slate-100 " +
  "aria-pressed:border-slate-900 aria-pressed:bg-slate-200 disabled:cursor-not-allowed disabled:opacity-50";

export default function OcEditor({ value, disabled, onChange }: OcEditorProps) {
  const known = useRef(value);
  const report = useRef(onChange);
  report.current = onChange;
  const [options] = useState(ocEditorOptions);

  const editor = useEditor({
    ...options,
    content: value,
    editable: !disabled,
    onUpdate: ({ editor }) => {
      const markdown = editor.getMarkdown();
      if (markdown !== known.current) {
        known.current = markdown;
        report.current(markdown);
      }
    },
  });

  useEffect(() => {
    if (editor !== null && !editor.isDestroyed && value !== known.current) {
      known.current = value;
      editor.commands.setContent(value, { contentType: "markdown", emitUpdate: false });
    }
  }, [editor, value]);

  useEffect(() => {
    if (editor !== null && !editor.isDestroyed && editor.isEditable === disabled) {
      editor.setEditable(!disabled, false);
    }
  }, [editor, disabled]);

  // Per tool: active, and usable now.
  const toolState = useEditorState({
    editor,
    selector: ({ editor }) =>
      editor === null
        ? null
        : TOOLS.map((tool) => [tool.active?.(editor) ?? false, tool.possible?.(editor) ?? true] as const),
  });

  const bytes = utf8Length(value);
  const counter = ocCounterText(value.length, bytes);
  const ready = editor !== null && toolState !== null;

  return (
    <div className="oc-editor flex flex-col gap-1">
      <div role="toolbar" aria-label={CHARACTER_TEXTS.toolbarLabel} className="flex flex-wrap gap-1">
        {TOOLS.map((tool, index) => {
          const [active, possible] = toolState?.[index] ?? [false, false];
          const pressable = tool.active !== undefined;
          return (
            <button
              key={tool.label}
              type="button"
              className={TOOL_BUTTON}
              aria-pressed={pressable ? active : undefined}
              disabled={!ready || disabled || !possible}
              // The button must not take the focus: the format applies to the editor's selection.
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => {
                if (editor !== null && !disabled) {
                  tool.run(editor);
                }
              }}
            >
              {tool.label}
            </button>
          );
        })}
      </div>
      <EditorContent editor={editor} />
      {bytes > MAX_OC_BYTES ? (
        <p role="alert" className="oc-editor-counter text-xs text-[#b83e20]">
          {counter} {CHARACTER_TEXTS.tooLong}
        </p>
      ) : (
        <p className="oc-editor-counter text-xs text-slate-600">{counter}</p>
      )}
    </div>
  );
}
