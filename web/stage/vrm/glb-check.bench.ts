// The GLB check's cost: it reads the header and the JSON chunk only, so a file of 128 MiB whose
// BIN chunk is all zeros must cost about what the small generated model does.
import { test } from "vitest";
import { paddedVrm1 } from "../../test-support/glb-bytes";
import { generatedFile } from "../../test-support/generated-vrm";
import { checkGlb } from "./glb-check";

test("checkGlb on a small model and on a 128 MiB file", async ({ bench }) => {
  const generated = generatedFile("veltaro-basic.vrm");
  const largest = paddedVrm1(134_217_728);
  await bench.compare(
    bench(`the generated VRM 1.0 model (${generated.byteLength} bytes)`, () => {
      checkGlb(generated, "1");
    }),
    bench("a header-valid file of 128 MiB with a zero-filled BIN chunk", () => {
      checkGlb(largest, "1");
    }),
  );
}, 120_000);
