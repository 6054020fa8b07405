// The double as an `Invoke` for unit tests: arguments and answers make the same round trip
// through JSON and the wire form as they do between a page and the shell.
import type { Invoke } from "../../clients/bridge";
import type { NativeDouble } from "./double";
import type { Payload } from "./shell-checks";
import { fromWire, toWire } from "./wire";

/** Calls `double` as the page of the window labelled `window` would. */
export function inProcessInvoke(double: NativeDouble, window = "main"): Invoke {
  return async (command, args) => {
    const payload: Payload =
      args instanceof Uint8Array
        ? { bytes: Uint8Array.from(args) }
        : { json: JSON.parse(JSON.stringify(args === undefined ? {} : args)) as unknown };
    return fromWire(toWire(await double.handle(window, command, payload)));
  };
}
