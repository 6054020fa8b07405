// How well text can be read on the page: an element's computed text colour against the background it
// actually shows, as the WCAG contrast ratio. Computed colours may come as oklab(), oklch() or
// color-mix() values, so the page's own canvas turns them into sRGB bytes; the background is the
// element's own composed over each ancestor's, down to the root.
import type { Locator } from "playwright-core";
import { expect } from "vitest";

/** A colour as sRGB bytes (0 to 255) and an alpha from 0 to 1. */
export interface Rgba {
  readonly r: number;
  readonly g: number;
  readonly b: number;
  readonly a: number;
}

/** What an element's colours are, read in the page. */
export interface ColourReading {
  readonly text: Rgba;
  /** The element's own background colour first, then each ancestor's up to the root. */
  readonly backgrounds: readonly Rgba[];
  /** The computed `color-scheme` and `appearance`: what a native control is drawn with. */
  readonly colorScheme: string;
  readonly appearance: string;
}

const WHITE: Rgba = { r: 255, g: 255, b: 255, a: 1 };

const channel = (byte: number) => {
  const c = byte / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
};

/** The WCAG relative luminance of an opaque colour. */
export function relativeLuminance({ r, g, b }: Rgba): number {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

/** The WCAG contrast ratio of two opaque colours, from 1 to 21. */
export function contrastRatio(one: Rgba, other: Rgba): number {
  const [light, dark] = [relativeLuminance(one), relativeLuminance(other)].sort((x, y) => y - x);
  return (light! + 0.05) / (dark! + 0.05);
}

/** `top` painted over `bottom` (source over). */
export function over(top: Rgba, bottom: Rgba): Rgba {
  const a = top.a + bottom.a * (1 - top.a);
  if (a === 0) {
    return { r: 0, g: 0, b: 0, a: 0 };
  }
  const mix = (t: number, u: number) => (t * top.a + u * bottom.a * (1 - top.a)) / a;
  return { r: mix(top.r, bottom.r), g: mix(top.g, bottom.g), b: mix(top.b, bottom.b), a };
}

/** The background a reading's element shows: its layers composed from the root up, over white
 *  where nothing below is opaque. */
export function shownBackground(reading: ColourReading): Rgba {
  return reading.backgrounds.reduceRight((below, layer) => over(layer, below), WHITE);
}

/** The contrast of a reading's text against the background it shows. */
export function readingContrast(reading: ColourReading): number {
  const background = shownBackground(reading);
  return contrastRatio(over(reading.text, background), background);
}

/** Reads an element's colours in its page. */
export function readColours(element: Locator): Promise<ColourReading> {
  // Runs in the page: it may use nothing from this module.
  return element.evaluate((target) => {
    const canvas = document.createElement("canvas");
    canvas.width = 1;
    canvas.height = 1;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (context === null) {
      throw new Error("no 2D context to read colours with");
    }
    const values: string[] = [getComputedStyle(target).color];
    for (let node: Element | null = target; node !== null; node = node.parentElement) {
      values.push(getComputedStyle(node).backgroundColor);
    }
    const colours = values.map((value) => {
      // A value the canvas cannot parse leaves the fill as it was: two different fills before it
      // tell that apart from a value that happens to equal one of them.
      context.fillStyle = "#010203";
      context.fillStyle = value;
      const first = context.fillStyle;
      context.fillStyle = "#040506";
      context.fillStyle = value;
      if (first === "#010203" && context.fillStyle === "#040506") {
        throw new Error(`the canvas cannot parse the colour ${value}`);
      }
      context.clearRect(0, 0, 1, 1);
      context.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
      return { r: r!, g: g!, b: b!, a: a! / 255 };
    });
    const style = getComputedStyle(target);
    return {
      text: colours[0]!,
      backgrounds: colours.slice(1),
      colorScheme: style.colorScheme,
      appearance: style.appearance,
    };
  });
}

/** The contrast of an element's text against the background it shows. */
export async function contrastOf(element: Locator): Promise<number> {
  return readingContrast(await readColours(element));
}

/** Checks that every select in `scope`, and every option of them, draws its own face with a
 *  readable text: no native look (which an embedding web view may paint in its own colours), an
 *  opaque background of its own, and a contrast of at least 4.5:1. Answers how many it checked. */
export async function expectReadableSelects(scope: Locator): Promise<number> {
  const selects = await scope.locator("select").all();
  let checked = 0;
  for (const select of selects) {
    const name = (await select.getAttribute("id")) ?? (await select.getAttribute("aria-label")) ?? "a select";
    const own = await readColours(select);
    expect(own.appearance, `${name}: its look`).toBe("none");
    expect(own.backgrounds[0]!.a, `${name}: its background`).toBe(1);
    expect(readingContrast(own), `${name}: its contrast`).toBeGreaterThanOrEqual(4.5);
    for (const option of await select.locator("option").all()) {
      const what = `${name}: the option "${await option.textContent()}"`;
      const reading = await readColours(option);
      expect(reading.backgrounds[0]!.a, `${what}: its background`).toBe(1);
      expect(readingContrast(reading), `${what}: its contrast`).toBeGreaterThanOrEqual(4.5);
      checked += 1;
    }
    checked += 1;
  }
  return checked;
}
