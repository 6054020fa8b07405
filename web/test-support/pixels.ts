// What a browser test sees of a rendered canvas: a screenshot of the element (which holds the last
// frame even of a WebGL canvas without a preserved drawing buffer), decoded by the page itself into
// RGBA pixels, with the measures the stage tests ask about.
import type { Locator, Page } from "playwright-core";

export type Rgb = readonly [number, number, number];

export interface Box {
  readonly x: number;
  readonly y: number;
  readonly width: number;
  readonly height: number;
}

export class CanvasPixels {
  constructor(
    readonly width: number,
    readonly height: number,
    /** RGBA, row by row from the top. */
    readonly rgba: Uint8Array,
    /** The picture as encoded (the screenshot's PNG), to attach for a person to look at. */
    readonly png: Buffer,
  ) {}

  /** The colour at (x, y). */
  at(x: number, y: number): Rgb {
    const i = 4 * (y * this.width + x);
    return [this.rgba[i]!, this.rgba[i + 1]!, this.rgba[i + 2]!];
  }

  /** Whether the pixel at (x, y) differs from `background` by more than `tolerance` in a channel. */
  isForeground(x: number, y: number, background: Rgb, tolerance = 8): boolean {
    const colour = this.at(x, y);
    return colour.some((value, channel) => Math.abs(value - background[channel]!) > tolerance);
  }

  /** How many pixels of `area` (the whole image by default) are not background. */
  count(background: Rgb, tolerance = 8, area: Box = this.whole()): number {
    let found = 0;
    this.forEach(area, (x, y) => {
      found += this.isForeground(x, y, background, tolerance) ? 1 : 0;
    });
    return found;
  }

  /** The smallest box around every pixel that is not background, or null when there is none. */
  boundingBox(background: Rgb, tolerance = 8, area: Box = this.whole()): Box | null {
    let left = Infinity;
    let top = Infinity;
    let right = -Infinity;
    let bottom = -Infinity;
    this.forEach(area, (x, y) => {
      if (this.isForeground(x, y, background, tolerance)) {
        left = Math.min(left, x);
        right = Math.max(right, x);
        top = Math.min(top, y);
        bottom = Math.max(bottom, y);
      }
    });
    return left > right ? null : { x: left, y: top, width: right - left + 1, height: bottom - top + 1 };
  }

  /** The mean colour of `area`, or only of its pixels that are not `background` when given. */
  meanColour(area: Box, background?: Rgb, tolerance = 8): Rgb {
    const sum = [0, 0, 0];
    let pixels = 0;
    this.forEach(area, (x, y) => {
      if (background === undefined || this.isForeground(x, y, background, tolerance)) {
        this.at(x, y).forEach((value, channel) => (sum[channel]! += value));
        pixels += 1;
      }
    });
    const mean = sum.map((value) => (pixels === 0 ? 0 : value / pixels));
    return [mean[0]!, mean[1]!, mean[2]!];
  }

  private whole(): Box {
    return { x: 0, y: 0, width: this.width, height: this.height };
  }

  private forEach(area: Box, visit: (x: number, y: number) => void): void {
    const x1 = Math.min(this.width, area.x + area.width);
    const y1 = Math.min(this.height, area.y + area.height);
    for (let y = Math.max(0, area.y); y < y1; y += 1) {
      for (let x = Math.max(0, area.x); x < x1; x += 1) {
        visit(x, y);
      }
    }
  }
}

/** The pixels of `element` (a canvas, usually) as the page shows them now. */
export async function readPixels(page: Page, element: Locator): Promise<CanvasPixels> {
  return decodePicture(page, await element.screenshot(), "image/png");
}

/** The pixels of an encoded picture (`type` "image/png" or "image/jpeg"), decoded by the page. */
export async function decodePicture(page: Page, picture: Uint8Array, type: string): Promise<CanvasPixels> {
  const bytes = Buffer.from(picture.buffer, picture.byteOffset, picture.byteLength);
  const decoded = await page.evaluate(
    async ([base64, type]) => {
      const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type }));
      const canvas = document.createElement("canvas");
      canvas.width = bitmap.width;
      canvas.height = bitmap.height;
      const context = canvas.getContext("2d");
      if (context === null) {
        throw new Error("no 2D context to decode the picture in");
      }
      context.drawImage(bitmap, 0, 0);
      bitmap.close();
      const rgba = context.getImageData(0, 0, canvas.width, canvas.height).data;
      let text = "";
      for (let i = 0; i < rgba.length; i += 0x8000) {
        text += String.fromCharCode(...rgba.subarray(i, i + 0x8000));
      }
      return { width: canvas.width, height: canvas.height, rgba: btoa(text) };
    },
    [bytes.toString("base64"), type] as const,
  );
  return new CanvasPixels(decoded.width, decoded.height, new Uint8Array(Buffer.from(decoded.rgba, "base64")), bytes);
}
