// The catalog client over the native double: what it sends, the checks of the catalog and of a
// model's bytes, the family's codes, and an abort winning over every other outcome.
import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { catalogEntry, catalogOf } from "../../test-support/avatar-catalog";
import {
  bytes,
  inProcessInvoke,
  reject,
  useNativeDouble,
  value,
  type Answer,
} from "../../test-support/native-double";
import { rejectionCode } from "../../test-support/rejection";
import type { Invoke } from "../bridge";
import { AvatarCatalogClient } from "./catalog-client";
import { AvatarAssetsError } from "./codes";

const MODEL = Uint8Array.from({ length: 1024 }, (_, i) => (i * 7919) % 251);
const MODEL_SHA256 = createHash("sha256").update(MODEL).digest("hex");
const ENTRY = catalogEntry("ivra", 3, MODEL.length, MODEL_SHA256);
const CATALOG = catalogOf([ENTRY], "ivra");

function clientOver(answer?: Answer) {
  const double = useNativeDouble();
  if (answer !== undefined) {
    double.on("avatar_read", answer);
  }
  return { double, client: new AvatarCatalogClient(inProcessInvoke(double)) };
}

describe("catalog", () => {
  it("asks with an empty request and answers the validated catalog", async () => {
    const double = useNativeDouble();
    double.on("avatar_catalog", value(CATALOG));
    const catalog = await new AvatarCatalogClient(inProcessInvoke(double)).catalog();
    expect(catalog).toEqual(CATALOG);
    expect(Object.isFrozen(catalog.avatars[0])).toBe(true);
    expect(double.callsOf("avatar_catalog").map((call) => call.args)).toEqual([{ request: {} }]);
  });

  // Each row: what the native side answers, and the client's code.
  const outcomes: ReadonlyArray<readonly [string, Answer, string]> = [
    ["a catalog breaking a rule", value({ ...CATALOG, defaultAssetId: "other" }), "avatar_catalog_invalid"],
    ["no catalog at all", value(null), "avatar_catalog_invalid"],
    ["the pack busy", reject("avatar_busy"), "avatar_busy"],
    ["the native catalog refused", reject("avatar_catalog_invalid"), "avatar_catalog_invalid"],
    ["a code of another family", reject("avatar_backend_unavailable"), "avatar_unavailable"],
  ];
  it.each(outcomes)("%s: %s", async (_name, answer, code) => {
    const double = useNativeDouble();
    double.on("avatar_catalog", answer);
    const client = new AvatarCatalogClient(inProcessInvoke(double));
    expect(await rejectionCode(client.catalog(), AvatarAssetsError)).toBe(code);
  });

  it("is cancelled, without asking, by a signal aborted before; and by one aborted while asking", async () => {
    const double = useNativeDouble();
    const hold = double.hold("avatar_catalog");
    const client = new AvatarCatalogClient(inProcessInvoke(double));
    const aborted = AbortSignal.abort();
    expect(await rejectionCode(client.catalog(aborted), AvatarAssetsError)).toBe("avatar_cancelled");
    expect(double.callsOf("avatar_catalog")).toHaveLength(0);

    const controller = new AbortController();
    const asked = client.catalog(controller.signal);
    await hold.until(1);
    controller.abort();
    hold.release(value(CATALOG));
    expect(await rejectionCode(asked, AvatarAssetsError)).toBe("avatar_cancelled");
  });
});

describe("read", () => {
  it("asks for the entry by id, revision and digest and answers a copy of the bytes", async () => {
    const double = useNativeDouble();
    double.on("avatar_read", bytes(MODEL));
    // The invoke's own answer, to tell the copy from it.
    let answered: unknown;
    const invoke: Invoke = async (command, args) => {
      answered = await inProcessInvoke(double)(command, args);
      return answered;
    };
    const model = await new AvatarCatalogClient(invoke).read(ENTRY);
    expect(new Uint8Array(model)).toEqual(MODEL);
    expect(model).not.toBe(answered);
    expect(double.callsOf("avatar_read").map((call) => call.args)).toEqual([
      { request: { assetId: "ivra", assetRevision: 3, sha256: MODEL_SHA256 } },
    ]);
  });

  const changed = Uint8Array.from(MODEL);
  changed[500] = MODEL[500]! ^ 1;
  // Each row: what the native side answers, and the client's code.
  const outcomes: ReadonlyArray<readonly [string, Answer, string]> = [
    ["4 bytes short", bytes(MODEL.subarray(0, MODEL.length - 4)), "avatar_asset_invalid"],
    ["one byte long", bytes([...MODEL, 0]), "avatar_asset_invalid"],
    ["one byte changed", bytes(changed), "avatar_asset_invalid"],
    ["the pack busy", reject("avatar_busy"), "avatar_busy"],
    ["no matching entry", reject("avatar_invalid_request"), "avatar_invalid_request"],
    ["the shell's refusal text", reject("command avatar_read not found"), "avatar_unavailable"],
  ];
  it.each(outcomes)("%s: %s", async (_name, answer, code) => {
    const { client } = clientOver(answer);
    expect(await rejectionCode(client.read(ENTRY), AvatarAssetsError)).toBe(code);
  });

  it("refuses an answer that is not an ArrayBuffer", async () => {
    const views: Invoke[] = [async () => Uint8Array.from(MODEL), async () => Array.from(MODEL), async () => null];
    for (const invoke of views) {
      const client = new AvatarCatalogClient(invoke);
      expect(await rejectionCode(client.read(ENTRY), AvatarAssetsError)).toBe("avatar_asset_invalid");
    }
  });

  it("refuses an entry the catalog rules refuse, without asking", async () => {
    const { double, client } = clientOver();
    for (const bad of [{ ...ENTRY, assetId: "com1" }, { ...ENTRY, extra: 1 }, "ivra", null]) {
      expect(await rejectionCode(client.read(bad), AvatarAssetsError)).toBe("avatar_invalid_request");
    }
    expect(double.calls).toHaveLength(0);
  });

  it("is cancelled by an abort during the invoke even when the answer is valid, and by one given first", async () => {
    const double = useNativeDouble();
    const hold = double.hold("avatar_read");
    const client = new AvatarCatalogClient(inProcessInvoke(double));
    const controller = new AbortController();
    const reading = client.read(ENTRY, controller.signal);
    await hold.until(1);
    controller.abort();
    hold.release(bytes(MODEL));
    expect(await rejectionCode(reading, AvatarAssetsError)).toBe("avatar_cancelled");

    // An abort also wins over an entry that would be refused.
    expect(await rejectionCode(client.read(null, AbortSignal.abort()), AvatarAssetsError)).toBe(
      "avatar_cancelled",
    );
    expect(double.callsOf("avatar_read")).toHaveLength(1);
  });
});
