import { afterEach, describe, expect, it } from "vitest";
import { registerTool, removeSnapshot, runTool, setSnapshot, toolsState } from "./tool-registry";

const cleanups: Array<() => void> = [];
afterEach(() => {
  cleanups.splice(0).forEach((cleanup) => cleanup());
});

function register(id: string, tool: () => unknown): () => void {
  const unregister = registerTool(id, tool);
  cleanups.push(unregister);
  return unregister;
}

describe("the developer tool registry", () => {
  it("runs the tool registered last under an id, and a replaced tool's unregister leaves it", async () => {
    const unregisterOld = register("model:a", () => "old");
    const unregisterNew = register("model:a", () => "new");
    unregisterOld();
    expect(toolsState().actions).toEqual(["model:a"]);
    await expect(runTool("model:a")).resolves.toBe("new");
    unregisterNew();
    expect(toolsState().actions).toEqual([]);
  });

  it("fails an unknown or withdrawn tool with dev_tool_unavailable, and passes a tool's failure on", async () => {
    await expect(runTool("model:none")).rejects.toThrow("dev_tool_unavailable");
    register("model:b", () => Promise.reject(new Error("direct_cleanup_unconfirmed")))();
    await expect(runTool("model:b")).rejects.toThrow("dev_tool_unavailable");
    register("model:c", () => Promise.reject(new Error("direct_cleanup_unconfirmed")));
    await expect(runTool("model:c")).rejects.toThrow("direct_cleanup_unconfirmed");
  });

  it("lists every snapshot as an object, the last value of each, until removed", () => {
    setSnapshot("voice", { error: null });
    setSnapshot("model", { modelId: "a" });
    setSnapshot("model", { modelId: "b" });
    cleanups.push(() => ["voice", "model"].forEach(removeSnapshot));
    expect(toolsState().snapshots).toEqual({ voice: { error: null }, model: { modelId: "b" } });
    removeSnapshot("voice");
    expect(toolsState().snapshots).toEqual({ model: { modelId: "b" } });
  });
});
