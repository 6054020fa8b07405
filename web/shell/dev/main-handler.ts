// The main window's answers to the developer window: its state, and the few things the developer
// tools may do with the signed-in session. Every refusal is a code that stays in the main window.
import { codeError, NativeApiError } from "../../clients/errors";
import type { ServiceRequest } from "../../clients/page-services/transport";
import type { WiringReport } from "../../stage/character/wiring-report";
import type { ConversationApplication } from "../../conversation/conversation-application";
import { ApiRequestGuard } from "./api-request-guard";
import type { DevAction, DevRequestHandler } from "./dev-bridge";
import { runTool, toolsState, type ToolsState } from "../../clients/tool-registry";

/** What the main window answers to "state". */
export interface MainWindowState {
  readonly epoch: number;
  readonly memoryDebug: boolean;
  /** The character stage's wiring-check source, or null without one. */
  readonly wiring: string | null;
  readonly tools: ToolsState;
}

/** What the handler reads at the moment each request arrives. */
export interface MainHandlerPorts {
  readonly isAuthenticated: () => boolean;
  readonly epoch: () => number;
  /** The request adaptor: a null body is sent as no body. */
  readonly request: ServiceRequest;
  readonly application: ConversationApplication;
  readonly memoryDebug: () => boolean;
  readonly wiring: () => WiringReport | undefined;
}

export const DEV_ACTION_INVALID = "dev_action_invalid";

export function createMainHandler(ports: MainHandlerPorts): DevRequestHandler {
  return async (action: DevAction, args: unknown[]) => {
    if (!ports.isAuthenticated()) {
      throw new NativeApiError("api_not_authenticated");
    }
    const epoch = ports.epoch();
    if (action === "state") {
      const state: MainWindowState = {
        epoch,
        memoryDebug: ports.memoryDebug(),
        wiring: ports.wiring()?.source ?? null,
        tools: toolsState(),
      };
      return state;
    }
    if (args[0] !== epoch) {
      throw new NativeApiError("api_stale_operation");
    }
    const [, first, second] = args;
    switch (action) {
      case "request": {
        const { path, method, body } = ApiRequestGuard(epoch, args);
        return ports.request(path, method, body);
      }
      case "apply":
        if (typeof first === "string" && Number.isSafeInteger(second)) {
          return ports.application.apply(first, second as number);
        }
        break;
      case "restart":
        return ports.application.restart();
      case "stop":
        return ports.application.stopForMemoryWipe();
      case "tool":
        if (typeof first === "string") {
          await runTool(first);
          return undefined;
        }
        break;
      case "wiring":
        return ports.wiring()?.toggle();
    }
    throw codeError(DEV_ACTION_INVALID);
  };
}
