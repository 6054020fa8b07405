// The JPEG acceptance check of the companion device: only a small baseline JPEG of the agreed size
// and chroma layout, whose header segments are well formed up to its start of scan, is handed to
// the device. The scan data itself is not examined.
import { MAX_ENCODED_BYTES } from "../../clients/device/output-format";

/** A picture or message the device protocol does not accept. */
export class TessaryProtocolError extends Error {
  readonly code: string;

  constructor(code: string) {
    super(code);
    this.name = "TessaryProtocolError";
    this.code = code;
  }
}

const INVALID = "tessary_invalid";

function ensure(condition: boolean): asserts condition {
  if (!condition) {
    throw new TessaryProtocolError(INVALID);
  }
}

const SOI = 0xd8;
const EOI = 0xd9;
const SOS = 0xda;
const BASELINE_SOF = 0xc0;
const SOF_LENGTH = 17;
const SOS_LENGTH = 12;
const COMPONENTS = 3;

/** Markers that carry no length, or stand alone, and so have no place among the header segments:
 *  the byte-stuffing 00, TEM, the restart markers, a second SOI, an early EOI. */
function forbidden(marker: number): boolean {
  return marker === 0x00 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7) || marker === SOI || marker === EOI;
}

/** Start-of-frame markers: C0 to CF but for DHT (C4), JPG (C8) and DAC (CC). */
function isStartOfFrame(marker: number): boolean {
  return marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
}

/**
 * Accepts `bytes` as a device JPEG of `width` × `height`: 4 to 61440 bytes from SOI to EOI, header
 * segments of sound lengths, a first (and only) start of frame that is baseline, 8-bit, of that
 * size with 3 components sampled 2×2 (codec "420") or 2×1 (otherwise) then 1×1 and 1×1, and a
 * start of scan over 3 components after it. Throws `TessaryProtocolError` "tessary_invalid" at the
 * first rule broken.
 */
export function checkDeviceJpeg(bytes: Uint8Array, width: number, height: number, codec: string): void {
  ensure(bytes instanceof Uint8Array && bytes.length >= 4 && bytes.length <= MAX_ENCODED_BYTES);
  const end = bytes.length - 2; // where the EOI sits
  ensure(bytes[0] === 0xff && bytes[1] === SOI && bytes[end] === 0xff && bytes[end + 1] === EOI);
  const word = (at: number) => (bytes[at]! << 8) | bytes[at + 1]!;

  let sawFrame = false;
  let at = 2;
  while (end - at >= 2) {
    ensure(bytes[at] === 0xff);
    at += 1;
    while (at < end && bytes[at] === 0xff) {
      at += 1; // fill bytes
    }
    ensure(end - at >= 3);
    const marker = bytes[at]!;
    ensure(!forbidden(marker));
    at += 1;
    const length = word(at);
    ensure(length >= 2 && at + length <= end);

    if (isStartOfFrame(marker)) {
      ensure(marker === BASELINE_SOF && !sawFrame && length === SOF_LENGTH);
      ensure(bytes[at + 2] === 8 && word(at + 3) === height && word(at + 5) === width);
      ensure(bytes[at + 7] === COMPONENTS);
      ensure(bytes[at + 9] === (codec === "420" ? 0x22 : 0x21));
      ensure(bytes[at + 12] === 0x11 && bytes[at + 15] === 0x11);
      sawFrame = true;
    } else if (marker === SOS) {
      ensure(sawFrame && length === SOS_LENGTH && bytes[at + 2] === COMPONENTS);
      return;
    }
    at += length;
  }
  ensure(false);
}
