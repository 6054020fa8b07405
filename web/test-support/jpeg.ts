// Baseline JPEGs built byte by byte for the output tests: SOI, one quantisation table, a start of
// frame, one Huffman table, a start of scan, a few scan bytes and EOI. Each segment is a separate
// byte list so that a test can reorder, drop or corrupt one.

export type Segment = readonly number[];

const be16 = (value: number) => [(value >> 8) & 0xff, value & 0xff];

/** A marker segment: FF, the marker, the big-endian length (of itself and the body), the body. */
export const segment = (marker: number, body: readonly number[]): Segment => [0xff, marker, ...be16(body.length + 2), ...body];

export const SOI: Segment = [0xff, 0xd8];
export const EOI: Segment = [0xff, 0xd9];

/** One 8-bit quantisation table of ones. */
export const dqt = (): Segment => segment(0xdb, [0x00, ...new Array<number>(64).fill(1)]);

/** One DC table holding a single 1-bit code. */
export const dht = (): Segment => segment(0xc4, [0x00, 1, ...new Array<number>(15).fill(0), 0x00]);

export interface FrameOptions {
  readonly marker?: number;
  readonly width?: number;
  readonly height?: number;
  readonly precision?: number;
  /** Sampling factors of the first component (0x22 is 4:2:0, 0x11 is 4:4:4). */
  readonly sampling?: number;
  readonly components?: number;
}

/** A start of frame, by default baseline 480 × 480 4:2:0 with three components. */
export function sof({
  marker = 0xc0,
  width = 480,
  height = 480,
  precision = 8,
  sampling = 0x22,
  components = 3,
}: FrameOptions = {}): Segment {
  const tables = [1, sampling, 0, 2, 0x11, 0, 3, 0x11, 0].slice(0, components * 3);
  return segment(marker, [precision, ...be16(height), ...be16(width), components, ...tables]);
}

/** A start of scan over `components` components. */
export function sos(components = 3): Segment {
  const selectors = [1, 0, 2, 0, 3, 0].slice(0, components * 2);
  return segment(0xda, [components, ...selectors, 0x00, 0x3f, 0x00]);
}

/** The segments of a valid baseline JPEG, without scan bytes and EOI. */
export const header = (frame: FrameOptions = {}): Segment[] => [SOI, dqt(), sof(frame), dht(), sos()];

/** Joins the segments, then scan bytes (never FF) up to `size` bytes in all, then EOI. */
export function assemble(segments: readonly Segment[], size?: number): Uint8Array {
  const head = segments.flat();
  const scan = size === undefined ? 4 : size - head.length - EOI.length;
  if (scan < 0) {
    throw new RangeError(`a JPEG of these segments needs at least ${head.length + EOI.length} bytes`);
  }
  return Uint8Array.from([...head, ...new Array<number>(scan).fill(0x55), ...EOI]);
}

/** A valid baseline JPEG of the frame options, `size` bytes long when given. */
export const baselineJpeg = (frame: FrameOptions = {}, size?: number): Uint8Array => assemble(header(frame), size);
