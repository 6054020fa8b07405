// The shared components' markup: what they pass through, and which per-instance values they set.
// (Rendered to text here; in the page React sets the same values through the CSSOM.)
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { SpotlightCard } from "./SpotlightCard";
import { StarBorderButton } from "./StarBorderButton";

describe("StarBorderButton", () => {
  it("is a button with two streaks of the default highlight and speed, inset by 1 pixel", () => {
    const html = renderToStaticMarkup(<StarBorderButton type="button">检查更新</StarBorderButton>);
    expect(html).toMatch(/^<button type="button" class="[^"]*" style="padding-top:1px;padding-bottom:1px">/);
    const streaks = [...html.matchAll(/<span aria-hidden="true" data-streak="(top|bottom)"[^>]*style="([^"]*)"/g)];
    expect(streaks.map((m) => m[1]).sort()).toEqual(["bottom", "top"]);
    for (const [, , style] of streaks) {
      expect(style).toBe(
        "background:radial-gradient(circle, rgba(255, 255, 255, 0.75), transparent 10%);animation-duration:6s",
      );
    }
    expect(html).toContain("bg-[#b83e20]");
    expect(html).toContain(">检查更新</span></button>");
  });

  it("renders the element type given, with its colour, speed and thickness, and passes the rest", () => {
    const html = renderToStaticMarkup(
      <StarBorderButton as="a" href="/更新" color="red" speed="3s" thickness={2} className="w-full" data-x="1">
        去
      </StarBorderButton>,
    );
    expect(html).toMatch(/^<a href="\/更新" data-x="1" class="[^"]* w-full" style="padding-top:2px;padding-bottom:2px">/);
    expect(html).toContain("background:radial-gradient(circle, red, transparent 10%);animation-duration:3s");
  });

  it("has no streaks while disabled", () => {
    const html = renderToStaticMarkup(<StarBorderButton disabled>x</StarBorderButton>);
    expect(html).toContain("disabled");
    expect(html).not.toContain("data-streak");
  });
});

describe("SpotlightCard", () => {
  it("puts its content above a dark, unlit overlay and passes other properties through", () => {
    const html = renderToStaticMarkup(
      <SpotlightCard id="c" role="region" className="p-6">
        <h2>内容</h2>
      </SpotlightCard>,
    );
    expect(html).toMatch(/^<div id="c" role="region" class="[^"]* p-6">/);
    expect(html).toContain(
      'data-spotlight="" class="pointer-events-none absolute inset-0 transition-opacity duration-500 ease-in-out" ' +
        'style="opacity:0;background:radial-gradient(circle at 0px 0px, rgba(32, 31, 37, 0.08), transparent 80%)"',
    );
    expect(html).toMatch(/<div class="relative"><h2>内容<\/h2><\/div><\/div>$/);
  });

  it("lights in the colour given", () => {
    expect(renderToStaticMarkup(<SpotlightCard spotlightColor="rgb(1, 2, 3)" />)).toContain(
      "radial-gradient(circle at 0px 0px, rgb(1, 2, 3), transparent 80%)",
    );
  });
});
