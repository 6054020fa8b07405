// The GLB check, one table of files built from a JSON value, a BIN length and a chunk list.
import { describe, expect, it } from "vitest";
import { glbBytes, validVrm1Json, type GlbOptions } from "../../test-support/glb-bytes";
import { generatedFile } from "../../test-support/generated-vrm";
import { checkGlb } from "./glb-check";
import { VrmLoadError } from "./load-error";

type Json = Record<string, any>;

interface Row {
  readonly name: string;
  /** Changes the valid VRM 1.0 document. */
  readonly edit?: (json: Json) => void;
  /** Stands in place of the valid document (a JSON value, or the JSON chunk's bytes). */
  readonly document?: unknown;
  readonly binLength?: number | null;
  readonly options?: GlbOptions;
  readonly expectedMetaVersion?: "0" | "1";
  /** The refusal, or "passes". */
  readonly outcome: string;
}

const VRM0 = (json: Json) => {
  json.extensionsUsed = ["VRM"];
  json.extensions = {
    VRM: {
      specVersion: "0.0",
      meta: { title: "t" },
      blendShapeMaster: { blendShapeGroups: [{ name: "A" }, { name: 7 }, "not a group"] },
    },
  };
};

const ROWS: readonly Row[] = [
  { name: "the valid VRM 1.0 document", outcome: "passes" },
  { name: "a VRM 0.x document against meta version 0", edit: VRM0, expectedMetaVersion: "0", outcome: "passes" },
  { name: "fewer than 20 bytes", options: { chunks: [] }, binLength: null, outcome: "vrm_invalid_glb" },
  { name: "a length that is not a multiple of 4", options: { trailingBytes: 2 }, outcome: "vrm_invalid_glb" },
  { name: "trailing bytes that are no chunk", options: { trailingBytes: 4 }, outcome: "vrm_invalid_glb" },
  { name: "a second JSON chunk", options: { chunks: ["JSON", "BIN", "JSON"] }, outcome: "vrm_invalid_glb" },
  { name: "the BIN chunk first", options: { chunks: ["BIN", "JSON"] }, outcome: "vrm_invalid_glb" },
  { name: "a second BIN chunk", options: { chunks: ["JSON", "BIN", "BIN"] }, outcome: "vrm_invalid_glb" },
  { name: "a chunk of an unknown type", options: { chunks: ["JSON", "BIN", "XTRA"] }, outcome: "vrm_invalid_glb" },
  { name: "a BIN chunk typed with a blank instead of the zero byte", options: { chunks: ["JSON", "BIN "] }, outcome: "vrm_invalid_glb" },
  { name: "a JSON array", document: [validVrm1Json()], outcome: "vrm_invalid_glb" },
  { name: "JSON text that is not UTF-8", document: Uint8Array.of(0x7b, 0xff, 0x7d), outcome: "vrm_invalid_glb" },
  { name: "text that is not JSON", document: Uint8Array.of(0x7b, 0x7b), outcome: "vrm_invalid_glb" },
  { name: "an asset that is an array", edit: (json) => (json.asset = []), outcome: "vrm_invalid_glb" },
  { name: "asset version 1.0", edit: (json) => (json.asset.version = "1.0"), outcome: "vrm_invalid_glb" },
  { name: "a buffer 4 bytes shorter than the BIN chunk", edit: (json) => (json.buffers[0].byteLength = 12), outcome: "vrm_invalid_glb" },
  { name: "a buffer 3 bytes shorter than the BIN chunk", edit: (json) => (json.buffers[0].byteLength = 13), outcome: "passes" },
  { name: "a buffer longer than the BIN chunk", edit: (json) => (json.buffers[0].byteLength = 20), outcome: "vrm_invalid_glb" },
  { name: "a buffer without a BIN chunk", binLength: null, outcome: "vrm_invalid_glb" },
  { name: "a BIN chunk without a buffer", edit: (json) => { delete json.buffers; delete json.bufferViews; delete json.images; }, outcome: "vrm_invalid_glb" },
  { name: "two buffers", edit: (json) => json.buffers.push({ byteLength: 0 }), outcome: "vrm_invalid_glb" },
  { name: "buffers that are no array", edit: (json) => (json.buffers = { byteLength: 16 }), outcome: "vrm_invalid_glb" },
  { name: "a buffer with a uri", edit: (json) => (json.buffers[0].uri = "model.bin"), outcome: "vrm_external_resource" },
  { name: "an image with a uri", edit: (json) => (json.images[0].uri = "data:image/png;base64,AA=="), outcome: "vrm_external_resource" },
  { name: "a buffer view past the buffer", edit: (json) => (json.bufferViews[0].byteOffset = 12), outcome: "vrm_invalid_glb" },
  { name: "a buffer view of buffer 1", edit: (json) => (json.bufferViews[0].buffer = 1), outcome: "vrm_invalid_glb" },
  { name: "a buffer view of a negative length", edit: (json) => (json.bufferViews[0].byteLength = -1), outcome: "vrm_invalid_glb" },
  { name: "an image of a missing buffer view", edit: (json) => (json.images[0].bufferView = 1), outcome: "vrm_invalid_glb" },
  { name: "an image of type image/gif", edit: (json) => (json.images[0].mimeType = "image/gif"), outcome: "vrm_invalid_glb" },
  {
    name: "draco inside a primitive's extensions only",
    edit: (json) => (json.meshes = [{ primitives: [{ attributes: {}, extensions: { KHR_draco_mesh_compression: {} } }] }]),
    outcome: "vrm_unsupported_extension",
  },
  { name: "basisu in extensionsUsed", edit: (json) => json.extensionsUsed.push("KHR_texture_basisu"), outcome: "vrm_unsupported_extension" },
  {
    name: "an unknown extension in extensionsRequired",
    edit: (json) => { json.extensionsUsed.push("EXT_veltaro_unknown"); json.extensionsRequired = ["EXT_veltaro_unknown"]; },
    outcome: "vrm_unsupported_extension",
  },
  { name: "the same extension in extensionsUsed only", edit: (json) => json.extensionsUsed.push("EXT_veltaro_unknown"), outcome: "passes" },
  { name: "KHR_materials_variants required (no prefix rule)", edit: (json) => (json.extensionsRequired = ["KHR_materials_variants"]), outcome: "vrm_unsupported_extension" },
  { name: "KHR_materials_anisotropy and VRMC_vrm required", edit: (json) => (json.extensionsRequired = ["KHR_materials_anisotropy", "VRMC_vrm"]), outcome: "passes" },
  { name: "an extension name that is no string", edit: (json) => json.extensionsUsed.push(3), outcome: "vrm_unsupported_extension" },
  { name: "a VRM 1.0 file against meta version 0", expectedMetaVersion: "0", outcome: "vrm_version_mismatch" },
  { name: "a VRM 0.x file against meta version 1", edit: VRM0, outcome: "vrm_version_mismatch" },
  { name: "both VRM and VRMC_vrm", edit: (json) => (json.extensions.VRM = { specVersion: "0.0", meta: {} }), outcome: "vrm_version_mismatch" },
  { name: "no VRM extension", edit: (json) => delete json.extensions, outcome: "vrm_version_mismatch" },
  { name: "VRMC_vrm without meta", edit: (json) => delete json.extensions.VRMC_vrm.meta, outcome: "vrm_version_mismatch" },
  { name: "specVersion 1.1", edit: (json) => (json.extensions.VRMC_vrm.specVersion = "1.1"), outcome: "vrm_version_mismatch" },
  { name: "specVersion 1.0-beta", edit: (json) => (json.extensions.VRMC_vrm.specVersion = "1.0-beta"), outcome: "passes" },
  { name: "VRMC_vrm not in extensionsUsed", edit: (json) => (json.extensionsUsed = []), outcome: "vrm_version_mismatch" },
  {
    name: "VRM 0.x of specVersion 1.0",
    edit: (json) => { VRM0(json); json.extensions.VRM.specVersion = "1.0"; },
    expectedMetaVersion: "0",
    outcome: "vrm_version_mismatch",
  },
  { name: "a custom expression of 128 characters", edit: (json) => (json.extensions.VRMC_vrm.expressions.custom["a".repeat(128)] = {}), outcome: "passes" },
  { name: "a custom expression of 129 characters", edit: (json) => (json.extensions.VRMC_vrm.expressions.custom["a".repeat(129)] = {}), outcome: "vrm_invalid_glb" },
  { name: "a custom expression holding a tab", edit: (json) => (json.extensions.VRMC_vrm.expressions.custom["smile\tx"] = {}), outcome: "vrm_invalid_glb" },
  { name: "a custom expression holding U+007F", edit: (json) => (json.extensions.VRMC_vrm.expressions.custom["smile\u007f"] = {}), outcome: "vrm_invalid_glb" },
  {
    name: "a VRM 0.x blend shape group name of 129 characters",
    edit: (json) => { VRM0(json); json.extensions.VRM.blendShapeMaster.blendShapeGroups.push({ name: "b".repeat(129) }); },
    expectedMetaVersion: "0",
    outcome: "vrm_invalid_glb",
  },
];

function outcomeOf(row: Row): string {
  const json = validVrm1Json();
  row.edit?.(json);
  const document = row.document ?? json;
  const bytes = glbBytes(document, row.binLength === undefined ? 16 : row.binLength, row.options);
  try {
    checkGlb(bytes, row.expectedMetaVersion ?? "1");
    return "passes";
  } catch (failure) {
    expect(failure).toBeInstanceOf(VrmLoadError);
    return (failure as VrmLoadError).code;
  }
}

describe("the GLB check", () => {
  it.each(ROWS)("$name: $outcome", (row) => {
    expect(outcomeOf(row)).toBe(row.outcome);
  });

  it("answers the JSON, the BIN length and the image count of a generated model", () => {
    const facts = checkGlb(generatedFile("veltaro-textured.vrm"), "1");
    expect(facts.imageCount).toBe(1);
    expect(facts.binLength).toBeGreaterThan(0);
    expect(facts.json.extensionsUsed).toEqual(["VRMC_vrm"]);
    expect(checkGlb(generatedFile("veltaro-basic-v0.vrm"), "0").imageCount).toBe(0);
  });
});
