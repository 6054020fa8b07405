// The import of past conversations from a JSONL file or pasted text: preview the rows, send them,
// and follow the queued ones until the service has written them. The file's text lives only in
// this component's state, which goes with the developer tab (re-created for every sign-in).
import { useEffect, useRef, useState, type ChangeEvent } from "react";
import { MAX_IMPORT_BYTES } from "./import-parser";
import type { MemoryPorts } from "./memory-controller";
import { MemoryImportController } from "./memory-import-controller";
import {
  checkDue,
  errorLinesText,
  importControls,
  importErrorText,
  importProgress,
  rowDetail,
} from "./memory-panel-model";
import { IMPORT_TEXTS } from "./memory-panel-texts";
import { MEMORY_NOTE, PanelAlert, PanelButton, PanelStatus, PanelTextField } from "./panel-controls";
import { fireAndForget, useMemoryController } from "./use-memory-controller";

/** How long after the rows last changed queued rows are checked again. */
export const IMPORT_CHECK_DELAY_MS = 5_000;

/** The text of a chosen file, or null when it is too large or not valid UTF-8. */
async function readImportFile(file: File): Promise<string | null> {
  if (file.size > MAX_IMPORT_BYTES) {
    return null;
  }
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(await file.arrayBuffer());
  } catch {
    return null;
  }
}

export function MemoryImportSection({ ports }: { readonly ports: MemoryPorts }) {
  const [controller, state] = useMemoryController(() => new MemoryImportController(ports));
  const [text, setText] = useState("");
  const [fileName, setFileName] = useState<string | null>(null);
  const [badFile, setBadFile] = useState(false);
  // Every choice and edit takes a new number; a file read finishing under an older one is dropped.
  const inputChange = useRef(0);
  const chooser = useRef<HTMLInputElement>(null);

  const controls = importControls(state, text);
  const progress = importProgress(state);
  const errorLines = errorLinesText(state.errors);
  const error = importErrorText(state.error);

  const due = checkDue(state);
  useEffect(() => {
    if (!due) {
      return undefined;
    }
    const timer = setTimeout(() => fireAndForget(controller.run(true)), IMPORT_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [controller, due, state.rows]);

  const choose = async (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // The same file may be chosen again.
    event.target.value = "";
    if (file === undefined) {
      return;
    }
    const mine = ++inputChange.current;
    controller.clearPreview();
    setText("");
    setBadFile(false);
    setFileName(file.name);
    const read = await readImportFile(file);
    if (mine !== inputChange.current) {
      return;
    }
    if (read === null) {
      setBadFile(true);
      return;
    }
    setText(read);
    fireAndForget(controller.preview(read));
  };

  const edit = (value: string) => {
    inputChange.current += 1;
    setText(value);
    setBadFile(false);
    controller.clearPreview();
  };

  return (
    <section aria-label={IMPORT_TEXTS.label} className="flex flex-col items-start gap-2 border-t border-slate-300 pt-3">
      <h3 className="text-sm font-semibold">{IMPORT_TEXTS.label}</h3>
      <p className={MEMORY_NOTE}>{IMPORT_TEXTS.intro}</p>
      <div className="flex flex-wrap items-center gap-2">
        <PanelButton enabled={!state.busy} onClick={() => chooser.current?.click()}>
          {IMPORT_TEXTS.choose}
        </PanelButton>
        <input
          ref={chooser}
          type="file"
          className="hidden"
          aria-label={IMPORT_TEXTS.chooser}
          accept={IMPORT_TEXTS.accept}
          disabled={state.busy}
          onChange={(event) => void choose(event)}
        />
        <span className="text-sm">{fileName ?? IMPORT_TEXTS.noFile}</span>
      </div>
      <PanelAlert text={badFile ? IMPORT_TEXTS.badFile : null} />
      <details className="w-full">
        <summary className="cursor-pointer text-sm">{IMPORT_TEXTS.paste}</summary>
        <PanelTextField
          label={IMPORT_TEXTS.field}
          labelClass="mt-2 block text-sm"
          maxLength={MAX_IMPORT_BYTES}
          placeholder={IMPORT_TEXTS.placeholder}
          value={text}
          locked={state.busy}
          onChange={edit}
        />
      </details>
      <div className="flex flex-wrap gap-2">
        <PanelButton enabled={controls.preview} onClick={() => fireAndForget(controller.preview(text))}>
          {IMPORT_TEXTS.preview}
        </PanelButton>
        <PanelButton enabled={controls.start} onClick={() => fireAndForget(controller.run(false))}>
          {controls.retryLabel ? IMPORT_TEXTS.retry : IMPORT_TEXTS.start}
        </PanelButton>
        <PanelButton enabled={controls.refresh} onClick={() => fireAndForget(controller.run(true))}>
          {IMPORT_TEXTS.refresh}
        </PanelButton>
      </div>
      {progress !== null ? (
        <div className="flex w-full flex-col gap-1">
          <PanelStatus text={progress.status} />
          <p className="text-sm">{progress.count}</p>
          <progress aria-label={IMPORT_TEXTS.progress} className="w-full" value={progress.completed} max={progress.total} />
          <p className={MEMORY_NOTE}>{progress.note}</p>
        </div>
      ) : null}
      <PanelAlert text={errorLines} />
      <PanelAlert text={error} />
      {state.rows.length > 0 ? (
        <details className="w-full">
          <summary className="cursor-pointer text-sm">{IMPORT_TEXTS.details}</summary>
          <ol className="mt-1 flex flex-col gap-1 text-sm">
            {state.rows.map((row) => (
              <li key={row.line}>{rowDetail(row)}</li>
            ))}
          </ol>
        </details>
      ) : null}
      <p className={MEMORY_NOTE}>{IMPORT_TEXTS.footer}</p>
    </section>
  );
}
