// The capture in Chromium when the user refuses the microphone: without the fake permission
// prompt, Chromium answers the request with NotAllowedError.
import { describe, expect, it } from "vitest";
import { useChromium } from "../../test-support/browser";
import { useNativeDouble } from "../../test-support/native-double";
import { captureTurn } from "./capture-run";

const chromium = useChromium(["--use-fake-device-for-media-stream"]);

describe("a refused microphone", () => {
  it("fails the start with direct_mic_permission_denied", async () => {
    const { page } = await chromium.open({ double: useNativeDouble() });
    const outcome = await captureTurn(page, 0);
    expect(outcome.error).toBe("direct_mic_permission_denied");
    expect(outcome.failures).toEqual(["direct_mic_permission_denied"]);
    expect(outcome.frames).toEqual([]);
    expect(outcome.diagnostics.startupStage).toBe("permission");
  });
});
