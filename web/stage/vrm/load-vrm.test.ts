// The model loader in Node: the generated humanoids through the real parse (they carry no image,
// so no browser is needed), the profile and byte rules, the digest and its cancellation, the URL
// gate, and the texts of every failure.
import { createHash } from "node:crypto";
import { describe, expect, it, vi } from "vitest";
import { AvatarAssetsError } from "../../clients/avatar/codes";
import { glbBytes, paddedVrm1 } from "../../test-support/glb-bytes";
import { generatedFile } from "../../test-support/generated-vrm";
import { describeLoadError, VrmLoadError, type VrmLoadCode } from "./load-error";
import { loadVrm } from "./load-vrm";
import { EmbeddedUrlGate } from "./url-gate";

const MAX_BYTES = 134_217_728;

function sha256(bytes: ArrayBuffer): string {
  return createHash("sha256").update(new Uint8Array(bytes)).digest("hex");
}

function profileOf(bytes: ArrayBuffer, expectedMetaVersion: "0" | "1" = "1") {
  return { schemaVersion: 1, profileId: "veltaro-basic", vrmHash: sha256(bytes), expectedMetaVersion };
}

/** The code `loadVrm` fails with. */
async function codeOf(load: Promise<unknown>): Promise<string> {
  try {
    await load;
  } catch (failure) {
    expect(failure).toBeInstanceOf(VrmLoadError);
    const error = failure as VrmLoadError;
    expect([error.name, error.message]).toEqual(["VrmLoadError", error.code]);
    return error.code;
  }
  throw new Error("the load succeeded");
}

describe("loading the generated humanoids", () => {
  it.each([
    ["veltaro-basic.vrm", "1"],
    ["veltaro-basic-v0.vrm", "0"],
  ] as const)("%s loads as a VRM of meta version %s", async (name, metaVersion) => {
    const bytes = generatedFile(name);
    const loaded = await loadVrm(bytes, profileOf(bytes, metaVersion));
    expect(loaded.vrm.meta.metaVersion).toBe(metaVersion);
    expect(loaded.vrm.humanoid.getRawBoneNode("head")?.name).toBe("Head");
    expect(loaded.animations).toEqual([]);
    loaded.dispose();
  });

  it("takes a profile without a prototype, and leaves the caller's buffer as it was", async () => {
    const bytes = generatedFile("veltaro-basic.vrm");
    const before = new Uint8Array(bytes.slice(0));
    const profile = Object.assign(Object.create(null), profileOf(bytes));
    const loaded = await loadVrm(bytes, profile);
    loaded.dispose();
    expect(new Uint8Array(bytes)).toEqual(before);
  });
});

describe("what a load refuses before any parse", () => {
  const bytes = generatedFile("veltaro-basic.vrm");
  const valid = profileOf(bytes);

  it.each([
    ["an extra key", { ...valid, extra: 1 }],
    ["a missing key", { schemaVersion: 1, profileId: "a", vrmHash: valid.vrmHash }],
    ["a getter", Object.defineProperty({ ...valid }, "profileId", { get: () => "a", enumerable: true })],
    ["a symbol key", { ...valid, [Symbol("x")]: 1 }],
    ["a class instance", Object.assign(new (class Profile {})(), valid)],
    ["an array", [valid]],
    ["null", null],
    ["schemaVersion 2", { ...valid, schemaVersion: 2 }],
    ["schemaVersion as text", { ...valid, schemaVersion: "1" }],
    ["an empty profileId", { ...valid, profileId: "" }],
    ["a profileId of 65 characters", { ...valid, profileId: "a".repeat(65) }],
    ["a profileId with /", { ...valid, profileId: "ivra/1" }],
    ["an upper-case vrmHash", { ...valid, vrmHash: valid.vrmHash.toUpperCase() }],
    ["a vrmHash of 63 digits", { ...valid, vrmHash: valid.vrmHash.slice(1) }],
    ["expectedMetaVersion 2", { ...valid, expectedMetaVersion: "2" }],
    ["expectedMetaVersion as a number", { ...valid, expectedMetaVersion: 1 }],
  ])("a profile with %s: vrm_invalid_profile", async (_, profile) => {
    expect(await codeOf(loadVrm(bytes, profile))).toBe("vrm_invalid_profile");
  });

  it("a profile of 64 characters of every allowed kind passes", async () => {
    const profile = { ...valid, profileId: "Ab9_-".repeat(12) + "abcd" };
    (await loadVrm(bytes, profile)).dispose();
  });

  it("takes an ArrayBuffer only", async () => {
    for (const other of [new Uint8Array(bytes), new DataView(bytes), Array.from(new Uint8Array(bytes))]) {
      expect(await codeOf(loadVrm(other, valid))).toBe("vrm_invalid_glb");
    }
    const detached = bytes.slice(0);
    structuredClone(detached, { transfer: [detached] });
    expect(await codeOf(loadVrm(detached, valid))).toBe("vrm_invalid_glb");
  });

  it("takes 134217728 bytes to the GLB check and refuses one more as too large", async () => {
    const largest = new ArrayBuffer(MAX_BYTES);
    expect(await codeOf(loadVrm(largest, valid))).toBe("vrm_invalid_glb");
    expect(await codeOf(loadVrm(new ArrayBuffer(MAX_BYTES + 1), valid))).toBe("vrm_too_large");
    // Allocating and copying 128 MiB can take seconds on a loaded machine.
  }, 60_000);

  it("checks the GLB before the digest: a refused file with a wrong digest names the GLB rule", async () => {
    const file = paddedVrm1(1024);
    expect(await codeOf(loadVrm(file, { ...valid, expectedMetaVersion: "0" }))).toBe("vrm_version_mismatch");
  });

  it("refuses a file whose digest differs from the profile's", async () => {
    expect(await codeOf(loadVrm(bytes, { ...valid, vrmHash: "0".repeat(64) }))).toBe("vrm_hash_mismatch");
  });

  it("an already cancelled signal fails before the copy", async () => {
    const controller = new AbortController();
    controller.abort();
    expect(await codeOf(loadVrm(bytes, valid, controller.signal))).toBe("vrm_cancelled");
  });

  // Everything up to the digest runs within the call, so an abort right after it lands while the
  // digest is computed.
  it.each([
    ["the right digest", valid.vrmHash],
    ["a wrong digest", "0".repeat(64)],
  ])("a cancel during the digest gives vrm_cancelled with %s", async (_, vrmHash) => {
    const controller = new AbortController();
    const load = loadVrm(bytes, { ...valid, vrmHash }, controller.signal);
    controller.abort();
    expect(await codeOf(load)).toBe("vrm_cancelled");
  });
});

describe("a parse that gives no usable VRM", () => {
  const vrm1 = (extension: Record<string, unknown>) =>
    glbBytes(
      {
        asset: { version: "2.0" },
        extensionsUsed: ["VRMC_vrm"],
        extensions: { VRMC_vrm: { specVersion: "1.0", ...extension } },
      },
      null,
    );
  const meta = {
    name: "t",
    authors: ["t"],
    licenseUrl: "https://vrm.dev/licenses/1.0/",
    avatarPermission: "onlyAuthor",
  };

  it.each([
    ["a VRM without a humanoid", vrm1({ meta })],
    ["a VRM whose licence URL the plug-in refuses", vrm1({ meta: { ...meta, licenseUrl: "https://example.invalid/" }, humanoid: { humanBones: {} } })],
  ])("%s fails with vrm_parse_failed and removes its abort listener", async (_, file) => {
    const { signal } = new AbortController();
    const removed = vi.spyOn(signal, "removeEventListener");
    expect(await codeOf(loadVrm(file, profileOf(file), signal))).toBe("vrm_parse_failed");
    expect(removed).toHaveBeenCalledWith("abort", expect.any(Function));
  });
});

describe("the URL gate", () => {
  type Outcome = "admitted" | VrmLoadCode;

  function gateWith(limit: number) {
    const recorded: VrmLoadCode[] = [];
    const revoked: string[] = [];
    const gate = new EmbeddedUrlGate(limit, (code) => recorded.push(code), (url) => revoked.push(url));
    const offer = (url: string): Outcome => {
      try {
        expect(gate.resolve(url)).toBe(url);
        return "admitted";
      } catch (failure) {
        return (failure as VrmLoadError).code;
      }
    };
    return { gate, offer, recorded, revoked };
  }

  it("admits at most the image count of distinct blob URLs and nothing else", () => {
    const { offer, recorded, revoked, gate } = gateWith(2);
    const rows: ReadonlyArray<readonly [string, Outcome]> = [
      ["blob:http://127.0.0.1/1", "admitted"],
      ["blob:http://127.0.0.1/2", "admitted"],
      ["blob:http://127.0.0.1/1", "admitted"],
      ["blob:http://127.0.0.1/3", "vrm_external_resource"],
      ["data:image/png;base64,AA==", "vrm_external_resource"],
      ["http://127.0.0.1/x", "vrm_external_resource"],
      ["model.png", "vrm_external_resource"],
    ];
    expect(rows.map(([url]) => [url, offer(url)])).toEqual(rows);
    expect(recorded).toEqual(Array(4).fill("vrm_external_resource"));
    expect(gate.recorded).toBe("vrm_external_resource");
    // The surplus blob is revoked at once: the parser forgets URLs whose image failed.
    expect(revoked).toEqual(["blob:http://127.0.0.1/3"]);
  });

  it("revokes what it admitted when disposed, and every URL it sees afterwards", () => {
    const { gate, offer, recorded, revoked } = gateWith(1);
    expect(offer("blob:http://127.0.0.1/1")).toBe("admitted");
    gate.dispose();
    expect(revoked).toEqual(["blob:http://127.0.0.1/1"]);
    expect(offer("blob:http://127.0.0.1/1")).toBe("vrm_cancelled");
    expect(offer("blob:http://127.0.0.1/2")).toBe("vrm_cancelled");
    expect(offer("http://127.0.0.1/x")).toBe("vrm_cancelled");
    expect(revoked).toEqual(["blob:http://127.0.0.1/1", "blob:http://127.0.0.1/1", "blob:http://127.0.0.1/2"]);
    expect(recorded).toEqual(Array(3).fill("vrm_cancelled"));
  });

  it("admits nothing for a file without images", () => {
    const { offer } = gateWith(0);
    expect(offer("blob:http://127.0.0.1/1")).toBe("vrm_external_resource");
  });
});

describe("the texts of a failed load", () => {
  const rows: ReadonlyArray<readonly [unknown, string]> = [
    [new VrmLoadError("vrm_invalid_profile"), "该 VRM 的资源描述无效。"],
    [new VrmLoadError("vrm_invalid_glb"), "该文件不是有效的 GLB/VRM。"],
    [new VrmLoadError("vrm_external_resource"), "该 VRM 引用了外部资源，无法离线预览。"],
    [new VrmLoadError("vrm_unsupported_extension"), "该 VRM 使用了不支持的压缩或扩展，无法离线预览。"],
    [new VrmLoadError("vrm_version_mismatch"), "VRM 元数据版本与预期不一致，无法预览。"],
    [new VrmLoadError("vrm_too_large"), "该 VRM 文件过大，无法预览。"],
    [new VrmLoadError("vrm_hash_mismatch"), "该 VRM 的本地校验未通过。"],
    [new VrmLoadError("vrm_cancelled"), "加载已取消。"],
    [new VrmLoadError("vrm_parse_failed"), "该 VRM 解析失败。"],
    [new AvatarAssetsError("avatar_busy"), "资源仍在读取，请稍后重试。"],
    [new AvatarAssetsError("avatar_cancelled"), "加载已取消。"],
    [new AvatarAssetsError("avatar_asset_invalid"), "安装的角色资源无法读取或校验未通过。"],
    [new AvatarAssetsError("avatar_unavailable"), "安装的角色资源无法读取或校验未通过。"],
    [new Error("vrm_invalid_glb"), "无法预览该文件，请确认它是受支持的本地 VRM。"],
    ["vrm_cancelled", "无法预览该文件，请确认它是受支持的本地 VRM。"],
  ];

  it.each(rows)("%s: %s", (error, text) => {
    expect(describeLoadError(error)).toBe(text);
  });
});
