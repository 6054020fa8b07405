// The generated placeholder humanoids of the avatar pack load as the page loads them.
import { afterAll, describe, expect, it } from "vitest";
import { generate, parseVrm, readBytes, removeGenerated } from "./generated_vrm.js";

afterAll(removeGenerated);

// Running the generator is a child process: a loaded machine may take a while.
const generatorLimit = 60_000;

describe("generated VRM humanoids", () => {
  const folder = generate("make_test_vrm.py");

  it.each([
    ["veltaro-basic.vrm", "1"],
    ["veltaro-basic-v0.vrm", "0"],
  ])("%s parses as a VRM of meta version %s with hips and head", async (name, metaVersion) => {
    const { vrm } = (await parseVrm(readBytes(folder, name))).userData;
    expect(vrm).toBeDefined();
    expect(vrm.meta.metaVersion).toBe(metaVersion);
    expect(vrm.humanoid.getRawBoneNode("hips")?.name).toBe("Hips");
    expect(vrm.humanoid.getRawBoneNode("head")?.name).toBe("Head");
  });

  it("refuses a VRM 1.0 file with another licence URL", async () => {
    const other = generate("make_test_vrm.py", "--license-url", "https://example.invalid/licence");
    await expect(parseVrm(readBytes(other, "veltaro-basic.vrm"))).rejects.toThrow(/license url/i);
  }, generatorLimit);

  it("writes identical bytes when run again", () => {
    const again = generate("make_test_vrm.py");
    for (const name of ["veltaro-basic.vrm", "veltaro-basic-v0.vrm"]) {
      const first = Buffer.from(readBytes(folder, name));
      expect(Buffer.from(readBytes(again, name)).equals(first), name).toBe(true);
    }
  }, generatorLimit);
});
