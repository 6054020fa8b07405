// The double behind a browser page: command calls to the IPC origin are routed to it and answered
// in the shell's wire form.
import type { Page } from "playwright-core";
import type { NativeDouble } from "./double";
import type { Payload } from "./shell-checks";
import { refuse, toWire, wireHeaders, type Answer, type Wire } from "./wire";

export const IPC_PATH = "/ipc/";

/** A command call as the route sees it. */
export interface CallRequest {
  readonly url: string;
  readonly contentType: string;
  readonly body: Uint8Array;
}

function payloadOf(request: CallRequest): Payload | Answer {
  const type = request.contentType.split(";")[0]!.trim().toLowerCase();
  if (type === "application/octet-stream") {
    return { bytes: Uint8Array.from(request.body) };
  }
  if (type !== "application/json") {
    return refuse(
      `a call must carry application/json or application/octet-stream, not "${request.contentType}"`,
    );
  }
  if (request.body.length === 0) {
    return { json: {} };
  }
  try {
    return {
      json: JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(request.body)) as unknown,
    };
  } catch (error) {
    return refuse(`the call's arguments are not JSON: ${String(error)}`);
  }
}

/** Answers one call of the window labelled `window` as the shell would. */
export async function answerCall(
  double: NativeDouble,
  window: string,
  request: CallRequest,
): Promise<Wire> {
  const path = new URL(request.url).pathname;
  const command = decodeURIComponent(path.slice(path.indexOf(IPC_PATH) + IPC_PATH.length));
  const payload = payloadOf(request);
  if ("kind" in payload) {
    return toWire(payload);
  }
  return toWire(await double.handle(window, command, payload));
}

/** Routes the page's command calls to `origin` to the double, as the window labelled `window`. */
export async function routeToDouble(
  page: Page,
  double: NativeDouble,
  origin: string,
  window: string,
): Promise<void> {
  await page.route(`${origin}${IPC_PATH}**`, async (route) => {
    const request = route.request();
    const wire = await answerCall(double, window, {
      url: request.url(),
      contentType: (await request.headerValue("content-type")) ?? "",
      body: new Uint8Array(request.postDataBuffer() ?? new Uint8Array()),
    });
    await route.fulfill({
      status: wire.status,
      headers: wireHeaders(wire),
      body: Buffer.from(wire.body),
    });
  });
}
