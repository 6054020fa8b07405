// Binary glTF files for the model loader's tests, assembled from a JSON value, a BIN chunk length
// and the list of chunks in file order.

/** A chunk in file order: "JSON" (the JSON value, padded with spaces), "BIN" (binLength zero
 *  bytes), or any other four-letter type (four zero bytes of that type). */
export type ChunkName = "JSON" | "BIN" | (string & {});

export interface GlbOptions {
  /** The chunks in order; by default JSON, then BIN when a BIN length is given. */
  readonly chunks?: readonly ChunkName[];
  /** Zero bytes appended after the last chunk and counted in the header's length. */
  readonly trailingBytes?: number;
}

const encoder = new TextEncoder();

function chunkType(name: ChunkName): number {
  const type = name === "BIN" ? "BIN\0" : name;
  if (type.length !== 4) {
    throw new Error(`a chunk type has four characters, not "${type}"`);
  }
  return new DataView(encoder.encode(type).buffer).getUint32(0, true);
}

/** The GLB bytes of `json` (a JSON value, or the JSON chunk's bytes as they are) with a BIN
 *  chunk of `binLength` zero bytes (none when null). */
export function glbBytes(json: unknown, binLength: number | null, options: GlbOptions = {}): ArrayBuffer {
  const chunks = options.chunks ?? (binLength === null ? ["JSON"] : ["JSON", "BIN"]);
  const text = json instanceof Uint8Array ? json : encoder.encode(JSON.stringify(json));
  const jsonData = new Uint8Array(text.length + (-text.length & 3)).fill(0x20);
  jsonData.set(text);
  const dataOf = (name: ChunkName): Uint8Array =>
    name === "JSON" ? jsonData : new Uint8Array(name === "BIN" ? (binLength ?? 0) : 4);
  const total =
    12 + chunks.reduce((sum, name) => sum + 8 + dataOf(name).length, 0) + (options.trailingBytes ?? 0);
  const bytes = new Uint8Array(total);
  const view = new DataView(bytes.buffer);
  view.setUint32(0, 0x46546c67, true);
  view.setUint32(4, 2, true);
  view.setUint32(8, total, true);
  let offset = 12;
  for (const name of chunks) {
    const data = dataOf(name);
    view.setUint32(offset, data.length, true);
    view.setUint32(offset + 4, chunkType(name), true);
    bytes.set(data, offset + 8);
    offset += 8 + data.length;
  }
  return bytes.buffer;
}

/** A VRM 1.0 document that passes the GLB check with a BIN chunk of 16 bytes: one buffer, one
 *  buffer view of 8 bytes holding one PNG image, and the VRMC_vrm extension. */
export function validVrm1Json(): Record<string, any> {
  return {
    asset: { version: "2.0" },
    buffers: [{ byteLength: 16 }],
    bufferViews: [{ buffer: 0, byteOffset: 0, byteLength: 8 }],
    images: [{ bufferView: 0, mimeType: "image/png" }],
    extensionsUsed: ["VRMC_vrm"],
    extensions: {
      VRMC_vrm: { specVersion: "1.0", meta: { name: "t" }, expressions: { custom: {} } },
    },
  };
}

/** A header-valid VRM 1.0 file of exactly `totalBytes` bytes (a multiple of 4) whose BIN chunk
 *  fills the rest with zeros. */
export function paddedVrm1(totalBytes: number): ArrayBuffer {
  const json = validVrm1Json();
  delete json.images;
  delete json.bufferViews;
  // The JSON's length depends on the BIN length's digits; two rounds settle it.
  let binLength = 0;
  for (let round = 0; round < 2; round += 1) {
    json.buffers[0].byteLength = binLength;
    const jsonBytes = encoder.encode(JSON.stringify(json)).length;
    binLength = totalBytes - 12 - 8 - (jsonBytes + (-jsonBytes & 3)) - 8;
  }
  json.buffers[0].byteLength = binLength;
  const bytes = glbBytes(json, binLength);
  if (bytes.byteLength !== totalBytes) {
    throw new Error(`padded file of ${bytes.byteLength} bytes, not ${totalBytes}`);
  }
  return bytes;
}
