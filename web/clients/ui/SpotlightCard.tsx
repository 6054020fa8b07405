// A rounded, bordered panel with a soft light that follows the pointer: the settings cards and the
// sign-in panels sit in it.
import { useRef, useState, type HTMLAttributes, type PointerEvent } from "react";
import { usePrefersReducedMotion } from "./reduced-motion";

export interface SpotlightCardProps extends HTMLAttributes<HTMLDivElement> {
  /** The light's colour at the pointer; it fades to transparent at 80% of the gradient. */
  readonly spotlightColor?: string;
}

const LIT_OPACITY = 0.6;
// The card clips the light to its rounded corners without being a scroll container, so that a
// control focused inside it cannot scroll its content (and its title) out of view.
const CARD =
  "relative overflow-clip rounded-3xl border border-[#e4d8c6] bg-[#fffaf1] text-[#201f25]";
const OVERLAY =
  "pointer-events-none absolute inset-0 transition-opacity duration-500 ease-in-out";

const spotlight = (x: number, y: number, colour: string) =>
  `radial-gradient(circle at ${x}px ${y}px, ${colour}, transparent 80%)`;

export function SpotlightCard({
  spotlightColor = "rgba(32, 31, 37, 0.08)",
  className,
  children,
  onPointerEnter,
  onPointerMove,
  onPointerLeave,
  ...rest
}: SpotlightCardProps) {
  const reducedMotion = usePrefersReducedMotion();
  const card = useRef<HTMLDivElement>(null);
  const [light, setLight] = useState({ x: 0, y: 0, opacity: 0 });

  // The pointer in the card's own coordinates, from its border box's corner.
  const follow = (event: PointerEvent<HTMLDivElement>) => {
    const box = card.current?.getBoundingClientRect();
    if (box !== undefined) {
      const x = event.clientX - box.left;
      const y = event.clientY - box.top;
      setLight({ x, y, opacity: LIT_OPACITY });
    }
  };

  return (
    <div
      {...rest}
      ref={card}
      className={`${CARD} ${className ?? ""}`}
      onPointerEnter={(event) => {
        onPointerEnter?.(event);
        if (!reducedMotion) {
          follow(event);
        }
      }}
      onPointerMove={(event) => {
        onPointerMove?.(event);
        if (!reducedMotion) {
          follow(event);
        }
      }}
      onPointerLeave={(event) => {
        onPointerLeave?.(event);
        setLight((now) => ({ ...now, opacity: 0 }));
      }}
    >
      {reducedMotion ? null : (
        <div
          aria-hidden="true"
          data-spotlight=""
          className={OVERLAY}
          style={{
            opacity: light.opacity,
            background: spotlight(light.x, light.y, spotlightColor),
          }}
        />
      )}
      <div className="relative">{children}</div>
    </div>
  );
}
