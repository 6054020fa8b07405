// The page's one registry of developer tools and diagnostic snapshots: page modules publish into
// it, and the developer bridge reads it and runs its tools for the developer window.
import { codeError } from "./errors";

export type DevTool = () => unknown;

export interface ToolsState {
  /** The ids of the registered tools. */
  readonly actions: string[];
  /** Every snapshot, by name. */
  readonly snapshots: Record<string, unknown>;
}

const actions = new Map<string, DevTool>();
const snapshots = new Map<string, unknown>();

/** Registers `tool` under `id`, replacing any tool there; the answer removes it only while `id`
 *  still maps to this tool, so a late unregister of a replaced tool leaves its successor. */
export function registerTool(id: string, tool: DevTool): () => void {
  actions.set(id, tool);
  return () => {
    if (actions.get(id) === tool) {
      actions.delete(id);
    }
  };
}

export function setSnapshot(name: string, value: unknown): void {
  snapshots.set(name, value);
}

export function removeSnapshot(name: string): void {
  snapshots.delete(name);
}

export function toolsState(): ToolsState {
  return { actions: [...actions.keys()], snapshots: Object.fromEntries(snapshots) };
}

/** Runs the tool registered under `id` and answers what it answered; fails with
 *  "dev_tool_unavailable" when there is none. */
export async function runTool(id: string): Promise<unknown> {
  const tool = actions.get(id);
  if (tool === undefined) {
    throw codeError("dev_tool_unavailable");
  }
  return tool();
}
