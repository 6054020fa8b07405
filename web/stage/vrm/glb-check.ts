// The check a model file passes before any parser sees it: a well-formed binary glTF 2.0 file that
// holds everything it needs (no URI, no second buffer), uses no decompressor and no required
// extension outside the allowed list, and carries exactly the VRM extension its profile expects.
// It reads the 12-byte header, the chunk headers and the JSON chunk only: the BIN chunk's bytes
// are never touched, so a refused file costs no more than its JSON.
//
// GLB layout (little-endian):
//
//   offset  size  field
//   0       4     magic "glTF"
//   4       4     container version 2
//   8       4     total length (equal to the file's, a multiple of 4)
//   12      4     JSON chunk length (a multiple of 4)
//   16      4     chunk type "JSON"
//   20      n     JSON text (UTF-8)
//   20+n    4     BIN chunk length (optional chunk, a multiple of 4)
//   24+n    4     chunk type "BIN\0"
//   28+n    m     buffer bytes
import type { VrmMetaVersion } from "../../clients/avatar/catalog";
import { VrmLoadError, type VrmLoadCode } from "./load-error";

const MAGIC = 0x46546c67; // "glTF"
const CHUNK_JSON = 0x4e4f534a; // "JSON"
const CHUNK_BIN = 0x004e4942; // "BIN\0"
const HEADER_BYTES = 12;
const CHUNK_HEADER_BYTES = 8;
const JSON_DATA_OFFSET = HEADER_BYTES + CHUNK_HEADER_BYTES;
/** How much longer than its buffer the BIN chunk may be: its padding to a multiple of 4. */
const MAX_BIN_PADDING = 3;

/** Decompressors the page does not carry: a model needing one is refused wherever it names it. */
export const REFUSED_EXTENSIONS: ReadonlySet<string> = new Set([
  "KHR_draco_mesh_compression",
  "EXT_meshopt_compression",
  "KHR_meshopt_compression",
  "KHR_texture_basisu",
]);

/** The only extensions a model may list in `extensionsRequired`. */
export const REQUIRABLE_EXTENSIONS: ReadonlySet<string> = new Set([
  "VRM",
  "VRMC_vrm",
  "VRMC_materials_mtoon",
  "VRMC_materials_hdr_emissiveMultiplier",
  "VRMC_springBone",
  "VRMC_springBone_extended_collider",
  "VRMC_node_constraint",
  "KHR_materials_unlit",
  "KHR_texture_transform",
  "KHR_mesh_quantization",
  "KHR_lights_punctual",
  "EXT_mesh_gpu_instancing",
  "EXT_texture_webp",
  "EXT_texture_avif",
  "EXT_materials_bump",
  "KHR_materials_clearcoat",
  "KHR_materials_dispersion",
  "KHR_materials_sheen",
  "KHR_materials_transmission",
  "KHR_materials_volume",
  "KHR_materials_ior",
  "KHR_materials_emissive_strength",
  "KHR_materials_specular",
  "KHR_materials_iridescence",
  "KHR_materials_anisotropy",
]);

const IMAGE_TYPES: ReadonlySet<unknown> = new Set([
  "image/png",
  "image/jpeg",
  "image/webp",
  "image/avif",
]);
const VRM1_SPEC_VERSIONS: ReadonlySet<unknown> = new Set(["1.0", "1.0-beta"]);
const MAX_EXPRESSION_NAME = 128;
const CONTROL = /[\u0000-\u001f\u007f]/;

type JsonObject = Readonly<Record<string, unknown>>;

/** What the loader takes from a file that passed. */
export interface GlbFacts {
  /** The parsed JSON chunk. */
  readonly json: JsonObject;
  /** The BIN chunk's length, or null when the file has none. */
  readonly binLength: number | null;
  /** The number of images: at most this many embedded image URLs may appear while parsing. */
  readonly imageCount: number;
}

function fail(code: VrmLoadCode = "vrm_invalid_glb"): never {
  throw new VrmLoadError(code);
}

function isObject(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** An own member of a JSON object (never one of its prototype's). */
function member(object: JsonObject, key: string): unknown {
  return Object.hasOwn(object, key) ? object[key] : undefined;
}

/** An optional array member: absent reads as empty; anything but an array fails. */
function listOf(object: JsonObject, key: string): readonly unknown[] {
  const value = member(object, key);
  if (value === undefined) {
    return [];
  }
  return Array.isArray(value) ? value : fail();
}

function isCount(value: unknown): value is number {
  return Number.isSafeInteger(value) && (value as number) >= 0;
}

// The header and the chunks; answers the JSON and the BIN chunk's length.
function readChunks(buffer: ArrayBuffer): { json: JsonObject; binLength: number | null } {
  const length = buffer.byteLength;
  if (length < JSON_DATA_OFFSET) {
    fail();
  }
  const view = new DataView(buffer);
  if (
    view.getUint32(0, true) !== MAGIC ||
    view.getUint32(4, true) !== 2 ||
    view.getUint32(8, true) !== length ||
    length % 4 !== 0
  ) {
    fail();
  }
  let json: JsonObject | undefined;
  let binLength: number | null = null;
  let offset = HEADER_BYTES;
  while (offset < length) {
    if (length - offset < CHUNK_HEADER_BYTES) {
      fail();
    }
    const chunkLength = view.getUint32(offset, true);
    const chunkType = view.getUint32(offset + 4, true);
    const data = offset + CHUNK_HEADER_BYTES;
    if (chunkLength % 4 !== 0 || chunkLength > length - data) {
      fail();
    }
    if (chunkType === CHUNK_JSON && offset === HEADER_BYTES) {
      let parsed: unknown;
      try {
        const text = new TextDecoder("utf-8", { fatal: true }).decode(
          new Uint8Array(buffer, data, chunkLength),
        );
        parsed = JSON.parse(text);
      } catch {
        fail();
      }
      json = isObject(parsed) ? parsed : fail();
    } else if (chunkType === CHUNK_BIN && json !== undefined && binLength === null) {
      binLength = chunkLength;
    } else {
      fail();
    }
    offset = data + chunkLength;
  }
  return { json: json ?? fail(), binLength };
}

// Every `extensions` object anywhere in the tree, walked without recursion so that a
// deeply nested file cannot exhaust the stack.
function refusedExtensionAnywhere(root: JsonObject): boolean {
  const pending: unknown[] = [root];
  while (pending.length > 0) {
    const node = pending.pop();
    // Children are pushed one by one: a spread of a large array could exceed the argument limit.
    if (Array.isArray(node)) {
      for (const child of node) {
        pending.push(child);
      }
    } else if (isObject(node)) {
      const extensions = member(node, "extensions");
      if (isObject(extensions) && Object.keys(extensions).some((k) => REFUSED_EXTENSIONS.has(k))) {
        return true;
      }
      for (const key of Object.keys(node)) {
        pending.push(node[key]);
      }
    }
  }
  return false;
}

function isExpressionName(name: string): boolean {
  return name.length <= MAX_EXPRESSION_NAME && !CONTROL.test(name);
}

/** Checks a model file's bytes as a GLB of a VRM of `expectedMetaVersion`; answers its JSON, BIN
 *  length and image count, or throws the VrmLoadError of the first rule it breaks. */
export function checkGlb(buffer: ArrayBuffer, expectedMetaVersion: VrmMetaVersion): GlbFacts {
  const { json, binLength } = readChunks(buffer);

  // 3: a glTF 2.0 document.
  const asset = member(json, "asset");
  if (!isObject(asset) || member(asset, "version") !== "2.0") {
    fail();
  }

  // 4: everything embedded.
  const buffers = listOf(json, "buffers");
  const images = listOf(json, "images");
  const bufferViews = listOf(json, "bufferViews");
  for (const item of [...buffers, ...images]) {
    if (!isObject(item)) {
      fail();
    }
    if (Object.hasOwn(item, "uri")) {
      fail("vrm_external_resource");
    }
  }

  // 5: at most one buffer, which is the BIN chunk.
  if (buffers.length > 1) {
    fail();
  }
  let bufferLength = 0;
  if (buffers.length === 1) {
    const declared = member(buffers[0] as JsonObject, "byteLength");
    if (
      binLength === null ||
      !isCount(declared) ||
      declared > binLength ||
      binLength - declared > MAX_BIN_PADDING
    ) {
      fail();
    }
    bufferLength = declared;
  } else if (binLength !== null) {
    fail();
  }

  // 6: buffer views inside the buffer.
  for (const item of bufferViews) {
    if (!isObject(item) || member(item, "buffer") !== 0 || buffers.length !== 1) {
      fail();
    }
    const viewLength = member(item, "byteLength");
    const viewOffset = member(item, "byteOffset") ?? 0;
    if (!isCount(viewLength) || !isCount(viewOffset) || viewOffset + viewLength > bufferLength) {
      fail();
    }
  }

  // 7: images in buffer views, of the formats the page decodes.
  for (const item of images) {
    const image = item as JsonObject;
    const index = member(image, "bufferView");
    if (!isCount(index) || index >= bufferViews.length || !IMAGE_TYPES.has(member(image, "mimeType"))) {
      fail();
    }
  }

  // 8 and 9: no decompressor anywhere, no unknown required extension.
  if (refusedExtensionAnywhere(json)) {
    fail("vrm_unsupported_extension");
  }
  const required = listOf(json, "extensionsRequired");
  const used = listOf(json, "extensionsUsed");
  for (const name of [...required, ...used]) {
    if (typeof name !== "string" || REFUSED_EXTENSIONS.has(name)) {
      fail("vrm_unsupported_extension");
    }
  }
  if (required.some((name) => !REQUIRABLE_EXTENSIONS.has(name as string))) {
    fail("vrm_unsupported_extension");
  }

  // 10: exactly one VRM extension, of the expected kind and version.
  const extensions = member(json, "extensions");
  const vrm0 = isObject(extensions) ? member(extensions, "VRM") : undefined;
  const vrm1 = isObject(extensions) ? member(extensions, "VRMC_vrm") : undefined;
  if ((vrm0 === undefined) === (vrm1 === undefined)) {
    fail("vrm_version_mismatch");
  }
  const vrm = vrm1 ?? vrm0;
  if (!isObject(vrm) || !Object.hasOwn(vrm, "meta")) {
    fail("vrm_version_mismatch");
  }
  if (vrm1 !== undefined) {
    if (
      expectedMetaVersion !== "1" ||
      !VRM1_SPEC_VERSIONS.has(member(vrm, "specVersion")) ||
      !used.includes("VRMC_vrm")
    ) {
      fail("vrm_version_mismatch");
    }
  } else if (expectedMetaVersion !== "0" || member(vrm, "specVersion") !== "0.0") {
    fail("vrm_version_mismatch");
  }

  // 11: expression names the page can show and address.
  if (vrm1 !== undefined) {
    const expressions = member(vrm, "expressions");
    const custom = isObject(expressions) ? member(expressions, "custom") : undefined;
    if (isObject(custom) && !Object.keys(custom).every(isExpressionName)) {
      fail();
    }
  } else {
    const master = member(vrm, "blendShapeMaster");
    const groups = isObject(master) ? member(master, "blendShapeGroups") : undefined;
    for (const group of Array.isArray(groups) ? groups : []) {
      const name = isObject(group) ? member(group, "name") : undefined;
      if (typeof name === "string" && !isExpressionName(name)) {
        fail();
      }
    }
  }

  // 12.
  return { json, binLength, imageCount: images.length };
}
