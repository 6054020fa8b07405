// Device link snapshots as the native side writes them, for tests of the device clients: valid
// ones, to be changed one member at a time.

export const CONNECTION_ID = "5b0e6f3c-2a41-8c07-0d9e-3f1a2b4c5d6e";
export const OTHER_CONNECTION_ID = "9c1d7e4f-3b52-4d18-9eaf-40b2c3d4e5f7";
/** "ESP-TARN" in hex, format "0100", serial 000000000001. */
export const DEVICE_ID = "4553502d5441524e0100000000000001";

/** A USB status connected to a known, paired device, with `changes` applied. */
export function usbStatus(changes: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    schemaVersion: 1,
    phase: "connecting",
    devices: [
      {
        id: "0a0b0c0d-0e0f-1011-1213-141516171819",
        label: "Tessary USB 1",
        available: true,
        known: true,
      },
      {
        id: "1a1b1c1d-1e1f-2021-2223-242526272829",
        label: "Tessary USB 2",
        available: false,
        known: false,
      },
    ],
    connectionId: CONNECTION_ID,
    deviceId: DEVICE_ID,
    bootId: "18446744073709551615",
    backendAdvertised: true,
    pairedAdvertised: true,
    authorizedAdvertised: true,
    mediaEnabled: false,
    statusFrames: 4_294_967_295,
    logFrames: 0,
    problem: null,
    ...changes,
  };
}

/** A live local status of `CONNECTION_ID` (480 x 480 at 25 fps, audio generation 3 ready), with
 *  `changes` applied. */
export function localStatus(changes: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    phase: "live",
    connectionId: CONNECTION_ID,
    ticket: 7,
    width: 480,
    height: 480,
    fps: 25,
    maxEncodedBytes: 61_440,
    sentFrames: 12,
    deviceFrames: 10,
    playbackSamples: "9007199254740993",
    microphonePackets: 0,
    audioReady: true,
    audioGeneration: 3,
    talking: false,
    microphoneAuthorized: false,
    problem: null,
    ...changes,
  };
}
