// A button whose label sits on a warm surface inside a thin frame, with two light streaks running
// along its top and bottom edges; the page's primary actions use it.
import type { ComponentPropsWithoutRef, CSSProperties, ElementType } from "react";
import { usePrefersReducedMotion } from "./reduced-motion";

export type StarBorderButtonProps<T extends ElementType> = {
  /** The element to render (a button unless given). */
  readonly as?: T;
  /** The streaks' highlight colour; it fades to transparent at 10% of the gradient. */
  readonly color?: string;
  /** One cycle of the streaks, as a CSS time. */
  readonly speed?: string;
  /** The frame's height above and below the label, in pixels. */
  readonly thickness?: number;
} & Omit<ComponentPropsWithoutRef<T>, "as" | "color">;

// The streaks start beyond the button and slide along its edges; the frame clips them.
const FRAME = [
  "relative inline-block overflow-hidden rounded-[20px]",
  "disabled:cursor-not-allowed disabled:opacity-60",
].join(" ");
const STREAK = "absolute h-1/2 w-[300%] rounded-full opacity-70";
const BOTTOM_STREAK = `${STREAK} animate-streak-bottom -bottom-3 right-[-250%]`;
const TOP_STREAK = `${STREAK} animate-streak-top -top-2.5 left-[-250%]`;
const LABEL = [
  "relative block rounded-[20px] border border-[#96371f] bg-[#b83e20]",
  "px-6 py-2.5 text-center text-sm font-medium text-[#fffaf1]",
].join(" ");

export function StarBorderButton<T extends ElementType = "button">({
  as,
  color = "rgba(255, 255, 255, 0.75)",
  speed = "6s",
  thickness = 1,
  className,
  style,
  children,
  ...rest
}: StarBorderButtonProps<T>) {
  const Element: ElementType = as ?? "button";
  const reducedMotion = usePrefersReducedMotion();
  const streaks = !reducedMotion && (rest as { disabled?: unknown }).disabled !== true;
  // Per-instance values go through the style object, which React applies through the CSSOM.
  const streak: CSSProperties = {
    background: `radial-gradient(circle, ${color}, transparent 10%)`,
    animationDuration: speed,
  };
  return (
    <Element
      {...rest}
      className={`${FRAME} ${(className as string | undefined) ?? ""}`}
      style={{
        ...(style as CSSProperties | undefined),
        paddingTop: thickness,
        paddingBottom: thickness,
      }}
    >
      {streaks ? (
        <>
          <span
            aria-hidden="true"
            data-streak="bottom"
            className={BOTTOM_STREAK}
            style={streak}
          />
          <span
            aria-hidden="true"
            data-streak="top"
            className={TOP_STREAK}
            style={streak}
          />
        </>
      ) : null}
      <span className={LABEL}>{children}</span>
    </Element>
  );
}
