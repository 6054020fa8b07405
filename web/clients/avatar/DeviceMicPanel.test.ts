// What the device microphone panel's button does: ask the backend in the slot, which must have a
// device, to set the microphone inactive.
import { describe, expect, it } from "vitest";
import {
  AvatarBackendModel,
  inProcessInvoke,
  reject,
  useNativeDouble,
} from "../../test-support/native-double";
import { plainRejectionCode } from "../../test-support/rejection";
import { NativeBackendSlot } from "../voice-events/native-backend";
import { AvatarBackendClient } from "./backend-client";
import { endDeviceMicrophone } from "./DeviceMicPanel";

async function slotWithBackend(device: boolean) {
  const double = useNativeDouble();
  const model = new AvatarBackendModel(double, (epoch) => epoch === 3);
  const backend = new AvatarBackendClient(inProcessInvoke(double), () => 3);
  await backend.open({ requestId: crypto.randomUUID(), authEpoch: 3 });
  if (device) {
    await backend.usbAttach(crypto.randomUUID());
  }
  const slot = new NativeBackendSlot();
  slot.install(backend);
  return { double, model, slot };
}

describe("ending the device microphone", () => {
  it("sets the installed backend's microphone inactive", async () => {
    const { model, slot } = await slotWithBackend(true);
    await endDeviceMicrophone(slot);
    expect(model.opened[0]!.microphone).toEqual([false]);
  });

  it("without a backend that has a device is direct_device_mic_unavailable, and sends nothing", async () => {
    expect(await plainRejectionCode(endDeviceMicrophone(new NativeBackendSlot()))).toBe(
      "direct_device_mic_unavailable",
    );
    const { double, slot } = await slotWithBackend(false);
    const sent = double.calls.length;
    expect(await plainRejectionCode(endDeviceMicrophone(slot))).toBe("direct_device_mic_unavailable");
    expect(double.calls).toHaveLength(sent);
  });

  it("fails with the backend's code when the backend refuses", async () => {
    const { double, slot } = await slotWithBackend(true);
    double.on("avatar_backend_microphone", reject("avatar_backend_unavailable"));
    expect(await plainRejectionCode(endDeviceMicrophone(slot))).toBe("avatar_backend_unavailable");
  });
});
