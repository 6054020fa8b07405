// The event functions over the double's events between windows, each window's page in-process.
import { describe, expect, it } from "vitest";
import { InProcessWindow, useNativeDouble } from "../../test-support/native-double";
import { createEventFunctions, type DeliveredEvent } from "./events";

function twoWindows() {
  const double = useNativeDouble();
  const bus = double.windowEvents;
  const main = new InProcessWindow(double, "main");
  const developer = new InProcessWindow(double, "developer");
  return { double, bus, main, developer, mainEvents: createEventFunctions(main), devEvents: createEventFunctions(developer) };
}

const turn = () => new Promise((done) => setTimeout(done, 0));

describe("the event functions", () => {
  it("listen with each target form, deliver {event, id, payload} to the named window only, and stop after the unlisten", async () => {
    const { double, bus, main, developer, mainEvents, devEvents } = twoWindows();
    const heard: Array<[string, DeliveredEvent]> = [];
    const stopAny = await mainEvents.listen("ping", (event) => heard.push(["any", event]));
    const stopLabel = await mainEvents.listen("ping", (event) => heard.push(["label", event]), "main");
    const stopOther = await mainEvents.listen("ping", (event) => heard.push(["other", event]), { kind: "AnyLabel", label: "developer" });
    await devEvents.listen("ping", (event) => heard.push(["developer", event]));
    expect(double.callsOf("plugin:event|listen").map((call) => [call.window, call.args])).toEqual([
      ["main", { event: "ping", target: { kind: "Any" }, handler: 1 }],
      ["main", { event: "ping", target: { kind: "AnyLabel", label: "main" }, handler: 2 }],
      ["main", { event: "ping", target: { kind: "AnyLabel", label: "developer" }, handler: 3 }],
      ["developer", { event: "ping", target: { kind: "Any" }, handler: 1 }],
    ]);

    await devEvents.emitTo("main", "ping", { n: 1 });
    await turn();
    expect(heard).toEqual([
      ["any", { event: "ping", id: 1, payload: { n: 1 } }],
      ["label", { event: "ping", id: 2, payload: { n: 1 } }],
    ]);
    expect(double.callsOf("plugin:event|emit_to")[0]?.args).toEqual({
      target: { kind: "AnyLabel", label: "main" },
      event: "ping",
      payload: { n: 1 },
    });

    // Another window cannot remove main's listener: the id names main's.
    await developer.invoke("plugin:event|unlisten", { event: "ping", eventId: 1 });
    expect(bus.listenerCount("main")).toBe(3);

    await stopAny();
    await stopLabel();
    await stopOther();
    expect(double.callsOf("plugin:event|unlisten").slice(1).map((call) => call.args)).toEqual([
      { event: "ping", eventId: 1 },
      { event: "ping", eventId: 2 },
      { event: "ping", eventId: 3 },
    ]);
    expect(main.callbackCount).toBe(0);
    heard.length = 0;
    await devEvents.emitTo("main", "ping", 2);
    await turn();
    expect(heard).toEqual([]);
  });

  it("drops the page callback when the shell refuses the listen, and cannot emit to every window", async () => {
    const { main, mainEvents } = twoWindows();
    await expect(mainEvents.listen("no spaces", () => undefined)).rejects.toBe(
      "an event name is 1 to 256 of a-z, A-Z, 0-9, -, /, : and _",
    );
    expect(main.callbackCount).toBe(0);
    await expect(mainEvents.emitTo({ kind: "Any" }, "ping", 1)).rejects.toBe('an event is emitted to {kind "AnyLabel", label}');
  });

  it("forgets a window's listeners when its page goes", async () => {
    const { bus, mainEvents, devEvents } = twoWindows();
    const heard: unknown[] = [];
    await mainEvents.listen("ping", (event) => heard.push(event.payload));
    bus.forget("main");
    await devEvents.emitTo("main", "ping", 1);
    await turn();
    expect(heard).toEqual([]);
  });
});
