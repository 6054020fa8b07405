// Pieces that both sign-in forms use: a labelled field, a secondary button and the feedback line.
import type { ComponentProps } from "react";
import { authText } from "../../error-texts";
import type { SignInSnapshot } from "../sign-in-controller";
import { BUSY_TEXTS, UNCONFIRMED_REVOCATION_TEXT } from "./texts";

const INPUT = [
  "mt-1 block w-full rounded-xl border border-[#201f25]/20 bg-white px-3 py-2 text-sm",
  "text-[#201f25] placeholder:text-[#201f25]/40 focus:border-[#b83e20] focus:outline-none",
  "disabled:cursor-not-allowed disabled:opacity-60",
].join(" ");

/** Empties an input whose value the page may no longer hold on to (a password). */
export function emptyField(field: HTMLInputElement | null): void {
  if (field !== null) {
    field.value = "";
  }
}

/** An input with its label around it. */
export function Field({ label, ...input }: { readonly label: string } & ComponentProps<"input">) {
  return (
    <label className="block text-sm font-medium text-[#201f25]/80">
      {label}
      <input {...input} className={INPUT} />
    </label>
  );
}

export const SECONDARY_BUTTON = [
  "rounded-full px-3 py-1.5 text-sm text-[#201f25]/80 underline-offset-4",
  "enabled:hover:text-[#b83e20] enabled:hover:underline",
  "disabled:cursor-not-allowed disabled:opacity-50",
].join(" ");

/** What the controller is doing, the failure's text, and an unconfirmed remote sign-out. */
export function FeedbackLine({ snapshot }: { readonly snapshot: SignInSnapshot }) {
  return (
    <div className="mt-4 flex flex-col gap-1 text-sm" data-feedback="">
      <p role="status" className="text-[#201f25]/60">
        {BUSY_TEXTS[snapshot.busy]}
      </p>
      {snapshot.error !== undefined ? (
        <p role="alert" className="text-[#b83e20]">
          {authText(snapshot.error)}
        </p>
      ) : null}
      {snapshot.remoteRevocationUnconfirmed ? (
        <p role="note" className="text-[#201f25]/80">
          {UNCONFIRMED_REVOCATION_TEXT}
        </p>
      ) : null}
    </div>
  );
}
