// The preview panel's device output flow over a device client whose calls the test answers: one
// status read and one producer report at a time, the stream taken live once in the device's
// format, the ways a stream ends, and a panel that goes leaving no stream behind.
import { describe, expect, it, vi } from "vitest";
import type { DeviceAudioLane } from "../../clients/device/audio-lane";
import type { DeviceClient } from "../../clients/device/commands";
import { validateLocalStatus } from "../../clients/device/snapshots";
import { settle } from "../../test-support/deferred";
import { CONNECTION_ID, OTHER_CONNECTION_ID, localStatus } from "../../test-support/device";
import { fakePort } from "../../test-support/fake-port";
import type { OutputPort, OutputSink, ProducerDiagnostic, ProducerSnapshot } from "./output-producer";
import { PreviewController, type PreviewPanelState } from "./preview-controller";

const CLIENT_METHODS = ["usbStatus", "localStatus", "startLocal", "sendJpeg", "producerReport", "disconnect", "confirmTest"];

function outputPort() {
  let phase: ProducerSnapshot["phase"] = "stopped";
  const sinks: OutputSink[] = [];
  const port = {
    start: vi.fn((_fps: number, sink: OutputSink) => {
      phase = "running";
      sinks.push(sink);
    }),
    startFormat: vi.fn((_format: unknown, sink: OutputSink) => {
      phase = "running";
      sinks.push(sink);
    }),
    stop: vi.fn(() => {
      phase = "stopped";
    }),
    snapshot: () => ({ phase }) as ProducerSnapshot,
    diagnostic: () => ({ generation: 1 }) as ProducerDiagnostic,
  };
  return { port: port as OutputPort & typeof port, sinks };
}

function setUp(testConfirmation = true) {
  const client = fakePort<DeviceClient>(CLIENT_METHODS);
  const closeLane = vi.fn();
  const lane = { open: vi.fn(() => closeLane) } as unknown as DeviceAudioLane & { open: ReturnType<typeof vi.fn> };
  const { port, sinks } = outputPort();
  const states: PreviewPanelState[] = [];
  const controller = new PreviewController({
    client: client.port,
    lane,
    invoke: async () => null,
    draw: async () => undefined,
    publish: (state) => states.push(state),
  });
  controller.setTestConfirmation(testConfirmation);
  controller.setPort(port);
  const pending = (method: string) => client.calls.filter((call) => call.method === method);
  const answerLast = async (method: string, value: unknown) => {
    pending(method).at(-1)!.resolve(value);
    await settle();
  };
  /** Connects and answers the first status read with `phase`. */
  const connect = async (phase = "live") => {
    void controller.connect("角色");
    await answerLast("startLocal", CONNECTION_ID);
    await answerLast("localStatus", validateLocalStatus(localStatus({ phase, width: 320, height: 240, fps: 20 })));
  };
  return { client, controller, port, sinks, lane, closeLane, pending, answerLast, connect };
}

describe("the preview panel's device output", () => {
  it("reads the status one at a time and goes live once, in the device's format, writing to the device", async () => {
    const { controller, port, sinks, lane, pending, answerLast, connect } = setUp();
    await connect("negotiating");
    expect(controller.state.connectionId).toBe(CONNECTION_ID);
    void controller.poll();
    void controller.poll();
    expect(pending("localStatus")).toHaveLength(2);
    await answerLast("localStatus", validateLocalStatus(localStatus({ width: 320, height: 240, fps: 20, maxEncodedBytes: 30_000 })));
    expect(lane.open).toHaveBeenCalledTimes(1);
    expect(lane.open.mock.calls[0]![1]).toBe(CONNECTION_ID);
    expect(port.startFormat).toHaveBeenCalledTimes(1);
    expect(port.startFormat.mock.calls[0]![0]).toEqual({
      viewportWidth: 320, viewportHeight: 240, width: 320, height: 240, fps: 20, codec: "420", fit: "contain", maxEncodedBytes: 30_000,
    });
    const jpeg = Uint8Array.of(255, 216, 255, 217);
    void sinks[0]!({ jpeg } as never);
    expect(pending("sendJpeg")[0]!.args).toEqual([CONNECTION_ID, jpeg]);

    void controller.poll();
    await answerLast("localStatus", validateLocalStatus(localStatus()));
    expect(port.startFormat).toHaveBeenCalledTimes(1);
    expect(lane.open).toHaveBeenCalledTimes(1);
  });

  it("sends one producer report at a time while live, only with the test confirmation", async () => {
    for (const confirmation of [true, false]) {
      const { controller, pending, answerLast, connect } = setUp(confirmation);
      await connect();
      controller.refresh();
      controller.refresh();
      expect(pending("producerReport")).toHaveLength(confirmation ? 1 : 0);
      if (confirmation) {
        expect(pending("producerReport")[0]!.args).toEqual([CONNECTION_ID, 7, { generation: 1 }]);
        await answerLast("producerReport", 42);
        expect(controller.state.receipt).toBe(42);
        controller.refresh();
        expect(pending("producerReport")).toHaveLength(2);
      }
    }
  });

  // Each row: the status read's outcome, and the code the panel is left with.
  const endings: ReadonlyArray<readonly [string, (call: { resolve(v: unknown): void; fail(code: string): void }) => void, string | null]> = [
    ["another connection", (call) => call.resolve(validateLocalStatus(localStatus({ connectionId: OTHER_CONNECTION_ID }))), null],
    ["a closed stream", (call) => call.resolve(validateLocalStatus(localStatus({ phase: "closed" }))), null],
    ["a problem", (call) => call.resolve(validateLocalStatus(localStatus({ problem: "tessary_connection_lost" }))), "tessary_connection_lost"],
    ["a failed read", (call) => call.fail("tessary_owner_timeout"), "tessary_owner_timeout"],
  ];
  it.each(endings)("%s ends the output: producer and lane stopped, the connection forgotten, nothing sent", async (_, answer, code) => {
    const { client, controller, port, closeLane, pending, connect } = setUp();
    await connect();
    void controller.poll();
    answer(pending("localStatus").at(-1)!);
    await settle();
    expect(port.stop).toHaveBeenCalled();
    expect(closeLane).toHaveBeenCalledTimes(1);
    expect(controller.state).toMatchObject({ connectionId: null, local: null, error: code });
    expect(client.sent().filter((call) => call.startsWith("disconnect"))).toEqual([]);
    void controller.poll();
    expect(pending("localStatus")).toHaveLength(2);
  });

  it("keeps a connection whose disconnect failed, without taking it live again", async () => {
    const { controller, port, pending, answerLast, connect } = setUp();
    await connect();
    void controller.disconnect();
    pending("disconnect")[0]!.fail("tessary_owner_busy");
    await settle();
    expect(controller.state).toMatchObject({ connectionId: CONNECTION_ID, disconnectFailed: true, busy: false });
    void controller.poll();
    await answerLast("localStatus", validateLocalStatus(localStatus()));
    expect(port.startFormat).toHaveBeenCalledTimes(1);
    expect(port.snapshot().phase).toBe("stopped");
  });

  it("disconnects a stream that outlives the panel or its port, whatever the answer", async () => {
    const gone = setUp();
    void gone.controller.connect("角色");
    gone.controller.dispose();
    await gone.answerLast("startLocal", CONNECTION_ID);
    expect(gone.client.sent()).toEqual(["startLocal 角色", `disconnect ${CONNECTION_ID}`]);

    const lost = setUp();
    await lost.connect();
    lost.controller.setPort(null);
    lost.pending("disconnect")[0]!.fail("tessary_owner_busy");
    await settle();
    expect(lost.closeLane).toHaveBeenCalledTimes(1);
    expect(lost.port.stop).toHaveBeenCalled();
    expect(lost.controller.state.connectionId).toBeNull();
  });
});
