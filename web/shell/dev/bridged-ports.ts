// What the developer window's panels work through in place of a session of their own: a service
// transport and a conversation handle that ask the main window, bound to the epoch the developer
// window last saw there.
import { NativeApiError } from "../../clients/errors";
import type { ServiceRequest } from "../../clients/page-services/transport";
import { createConversationApplication, type ConversationApplication } from "../../conversation/conversation-application";
import type { DevBridge } from "./dev-bridge";

export interface BridgedPorts {
  readonly transport: { readonly request: ServiceRequest };
  readonly application: ConversationApplication;
  /** The epoch the developer window knows now; 0 while the main window is not signed in. */
  readonly getEpoch: () => number;
}

export function createBridgedPorts(devRequest: DevBridge["devRequest"], getEpoch: () => number): BridgedPorts {
  // Service codes do not cross the bridge: a failure reaches the panels as the bridge's text.
  const request: ServiceRequest = async (path, method = "GET", body = null, signal) => {
    const aborted = () => signal?.aborted === true;
    const epoch = getEpoch();
    if (aborted() || epoch === 0) {
      throw new NativeApiError("api_not_authenticated");
    }
    const result = await devRequest("request", epoch, path, method, body);
    if (aborted() || getEpoch() !== epoch) {
      throw new NativeApiError("api_stale_operation");
    }
    return result;
  };

  const application = createConversationApplication();
  application.bind(
    async (modelId, revision) => (await devRequest("apply", getEpoch(), modelId, revision)) === true,
    async () => (await devRequest("restart", getEpoch())) === true,
    async () => {
      await devRequest("stop", getEpoch());
    },
  );
  return { transport: { request }, application, getEpoch };
}
