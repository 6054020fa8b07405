// The stage core in Node for tests: a renderer that draws nothing and the catalog client over the
// in-process native double serving the generated models.
import { vi } from "vitest";
import { AvatarCatalogClient } from "../clients/avatar/catalog-client";
import { createStageCore, type StageCoreOptions } from "../stage/character/stage-core";
import type { StageView } from "../stage/character/stage-texts";
import type { StageCore, StageMotionState } from "../stage/stage-records";
import { inProcessInvoke, useNativeDouble } from "./native-double";
import { AvatarStageModel, type StageModelId } from "./native-double/avatar-stage";

const cores: StageCore[] = [];

/** Disposes every stage opened since the last call. */
export async function disposeStages(): Promise<void> {
  await Promise.all(cores.splice(0).map((core) => core.dispose()));
}

/** Hands `core` to the next `disposeStages`. */
export function keepStage(core: StageCore): void {
  cores.push(core);
}

export interface StageReports {
  views: StageView[];
  ready: boolean[];
  idle: boolean[];
  labels: Array<string | undefined>;
  states: StageMotionState[];
}

/** A stage over a fresh double whose catalog defaults to `defaultAssetId`. */
export function openStage(defaultAssetId: StageModelId | null, options: Partial<StageCoreOptions> = {}) {
  const double = useNativeDouble();
  const pack = new AvatarStageModel(double);
  pack.defaultAssetId = defaultAssetId;
  const invoke = inProcessInvoke(double);
  const reports: StageReports = { views: [], ready: [], idle: [], labels: [], states: [] };
  const renderer = { setSize: vi.fn(), render: vi.fn(), dispose: vi.fn(), forceContextLoss: vi.fn() };
  const core = createStageCore({
    renderer,
    frameClock: null,
    onView: (view) => reports.views.push(view),
    onReady: (ready) => reports.ready.push(ready),
    onIdleAvailable: (idle) => reports.idle.push(idle),
    onAssetLabel: (label) => reports.labels.push(label),
    onMotionState: (state) => reports.states.push(state),
    ...options,
  });
  keepStage(core);
  core.resize(320, 240);
  return { double, pack, invoke, core, renderer, reports, assets: new AvatarCatalogClient(invoke) };
}
