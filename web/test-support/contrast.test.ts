// The contrast arithmetic the browser tests judge readability by: known ratios, and a translucent
// text or background composed before it is compared.
import { describe, expect, it } from "vitest";
import { contrastRatio, over, readingContrast, type Rgba } from "./contrast";

const hex = (text: string, a = 1): Rgba => ({
  r: parseInt(text.slice(1, 3), 16),
  g: parseInt(text.slice(3, 5), 16),
  b: parseInt(text.slice(5, 7), 16),
  a,
});

describe("contrast", () => {
  // Each row: two colours and their ratio, to two decimals.
  const ratios: ReadonlyArray<readonly [string, string, number]> = [
    ["#000000", "#ffffff", 21],
    ["#ffffff", "#ffffff", 1],
    ["#201f25", "#3c3c3c", 1.48],
    ["#201f25", "#fffaf1", 15.73],
    ["#777777", "#ffffff", 4.48],
  ];
  it.each(ratios)("%s on %s is %s:1, in either order", (one, other, ratio) => {
    expect(contrastRatio(hex(one), hex(other))).toBeCloseTo(ratio, 2);
    expect(contrastRatio(hex(other), hex(one))).toBeCloseTo(ratio, 2);
  });

  it("composes a translucent colour over what lies below", () => {
    expect(over(hex("#000000", 0.5), hex("#ffffff"))).toMatchObject({ r: 127.5, g: 127.5, b: 127.5, a: 1 });
    expect(over(hex("#000000", 0), hex("#123456"))).toEqual(hex("#123456"));
    expect(over(hex("#000000", 0), hex("#000000", 0)).a).toBe(0);
  });

  it("reads text against the background its element shows, not its own transparent one", () => {
    const transparent = hex("#000000", 0);
    // Dark text on a transparent select inside a dark panel on a light page: the panel decides.
    const onDarkPanel = { text: hex("#201f25"), backgrounds: [transparent, hex("#3c3c3c"), hex("#ffffff")], colorScheme: "dark", appearance: "auto" };
    expect(readingContrast(onDarkPanel)).toBeCloseTo(1.48, 2);
    // Half-transparent text is paler than its colour.
    const faded = { text: hex("#000000", 0.5), backgrounds: [hex("#ffffff")], colorScheme: "light", appearance: "none" };
    expect(readingContrast(faded)).toBeLessThan(4.5);
    expect(readingContrast(faded)).toBeGreaterThan(3.9);
  });
});
