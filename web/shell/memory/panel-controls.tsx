// The memory debug panel's small building blocks: its buttons, its two text fields, its alerts and
// the class names its texts share.
import { useId, type ReactNode } from "react";

export const MEMORY_SUBHEADING = "text-sm font-semibold";
export const MEMORY_NOTE = "text-xs text-slate-600";

const BUTTON =
  "rounded-md border border-slate-300 bg-white px-3 py-1 text-sm enabled:hover:bg-slate-100 " +
  "disabled:cursor-not-allowed disabled:opacity-50";

export function PanelButton({
  enabled,
  onClick,
  children,
}: {
  readonly enabled: boolean;
  readonly onClick: () => void;
  readonly children: ReactNode;
}) {
  return (
    <button type="button" className={BUTTON} disabled={!enabled} onClick={onClick}>
      {children}
    </button>
  );
}

/** A labelled text area of four rows; `locked` keeps its text from being edited. */
export function PanelTextField({
  label,
  labelClass,
  maxLength,
  placeholder,
  value,
  locked,
  onChange,
}: {
  readonly label: string;
  readonly labelClass: string;
  readonly maxLength: number;
  readonly placeholder: string;
  readonly value: string;
  readonly locked: boolean;
  readonly onChange: (value: string) => void;
}) {
  const id = useId();
  return (
    <>
      <label htmlFor={id} className={labelClass}>
        {label}
      </label>
      <textarea
        id={id}
        className="w-full rounded-md border border-slate-300 bg-white p-2 text-sm read-only:bg-slate-100"
        rows={4}
        maxLength={maxLength}
        placeholder={placeholder}
        value={value}
        readOnly={locked}
        onChange={(event) => onChange(event.target.value)}
      />
    </>
  );
}

/** An alert line, or nothing without a text. */
export function PanelAlert({ text }: { readonly text: string | null }) {
  return text === null ? null : (
    <p role="alert" className="text-sm text-[#b83e20]">
      {text}
    </p>
  );
}

/** A status line, or nothing without a text. */
export function PanelStatus({ text }: { readonly text: string | null }) {
  return text === null ? null : (
    <p role="status" className="text-sm">
      {text}
    </p>
  );
}
