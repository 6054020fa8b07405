// The capture in Chromium on a machine without a capture device: with the permission granted but
// no fake device, Chromium answers the request with NotFoundError.
import { describe, expect, it } from "vitest";
import { useChromium } from "../../test-support/browser";
import { useNativeDouble } from "../../test-support/native-double";
import { captureTurn } from "./capture-run";

const chromium = useChromium(["--use-fake-ui-for-media-stream"]);

describe("no microphone", () => {
  it("fails the start with direct_mic_device_missing", async (context) => {
    const { page } = await chromium.open({ double: useNativeDouble() });
    const inputs = await page.evaluate(async () =>
      (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === "audioinput").length,
    );
    if (inputs > 0) {
      context.skip(`this machine has ${inputs} audio input device(s): the missing-device case cannot be shown`);
    }
    const outcome = await captureTurn(page, 0);
    expect(outcome.error).toBe("direct_mic_device_missing");
    expect(outcome.failures).toEqual(["direct_mic_device_missing"]);
  });
});
