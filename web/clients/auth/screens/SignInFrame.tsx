// The frame around both sign-in forms: masthead, the story column with its orbit drawing, and the
// footer. It is marked busy while the controller is.
import { useId, type ReactNode } from "react";
import { FRAME_TEXTS } from "./texts";

// Three tilted orbits around a star, drawn inline; colours come from classes and presentation
// attributes, since the pages' policy lets no style attribute through.
function OrbitDrawing() {
  return (
    <svg
      viewBox="0 0 320 200"
      aria-hidden="true"
      className="h-auto w-full max-w-sm stroke-[#f4ecdf]/35"
      fill="none"
    >
      <ellipse cx="160" cy="100" rx="140" ry="46" transform="rotate(-12 160 100)" strokeWidth="1" />
      <ellipse cx="160" cy="100" rx="104" ry="70" transform="rotate(24 160 100)" strokeWidth="1" />
      <ellipse cx="160" cy="100" rx="62" ry="30" transform="rotate(-38 160 100)" strokeWidth="1" />
      <circle cx="160" cy="100" r="9" className="fill-[#e6a15a] stroke-none" />
      <circle cx="160" cy="100" r="18" className="stroke-[#e6a15a]/50" strokeWidth="1" />
      <circle cx="26" cy="126" r="5" className="fill-[#f4ecdf] stroke-none" />
      <circle cx="238" cy="33" r="4" className="fill-[#b83e20] stroke-none" />
      <circle cx="205" cy="126" r="3" className="fill-[#f4ecdf]/80 stroke-none" />
    </svg>
  );
}

export function SignInFrame({ busy, children }: { busy: boolean; children: ReactNode }) {
  const storyId = useId();
  return (
    <div
      aria-busy={busy}
      className="flex min-h-full flex-col bg-[#111318] text-[#f4ecdf]"
      data-sign-in-frame=""
    >
      <header className="flex items-baseline gap-3 px-8 pt-6">
        <span aria-hidden="true" className="text-lg text-[#e6a15a]">
          {FRAME_TEXTS.mark}
        </span>
        <span className="text-lg font-semibold tracking-wide">{FRAME_TEXTS.product}</span>
        <span className="text-sm text-[#f4ecdf]/60">{FRAME_TEXTS.edition}</span>
      </header>
      <div className="grid flex-1 items-center gap-10 px-8 py-8 lg:grid-cols-[1.1fr_1fr]">
        <section aria-labelledby={storyId} className="flex flex-col gap-6">
          <p id={storyId} className="text-sm tracking-widest text-[#f4ecdf]/70">
            {FRAME_TEXTS.storyLabel}
            <span className="text-[#f4ecdf]/50">{FRAME_TEXTS.storyTagline}</span>
          </p>
          <h1 className="text-4xl leading-tight font-semibold sm:text-5xl">
            {FRAME_TEXTS.headingFirst}
            <br />
            {FRAME_TEXTS.headingSecond}
            <span className="text-[#e6a15a]">{FRAME_TEXTS.headingStop}</span>
          </h1>
          <p className="text-base leading-relaxed text-[#f4ecdf]/75">
            {FRAME_TEXTS.lineFirst}
            <br />
            {FRAME_TEXTS.lineSecond}
          </p>
          <OrbitDrawing />
          <p className="flex items-baseline gap-4 text-sm text-[#f4ecdf]/70">
            <span>{FRAME_TEXTS.voice}</span>
            <span className="font-mono text-xs tracking-widest text-[#e6a15a]">
              {FRAME_TEXTS.counter}
            </span>
          </p>
        </section>
        <div className="w-full max-w-md justify-self-center lg:justify-self-end">{children}</div>
      </div>
      <footer className="flex flex-wrap justify-between gap-2 px-8 pb-6 text-xs text-[#f4ecdf]/50">
        <span>{FRAME_TEXTS.footerAccount}</span>
        <span>{FRAME_TEXTS.footerMotto}</span>
      </footer>
    </div>
  );
}
