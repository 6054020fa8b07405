// The panel's place in the character stage: keeps the local generation profile's fields as typed
// (in memory only), builds the panel model from the stage's state on every render and renders it
// around the stage's viewport.
import { useState, type ReactNode } from "react";
import type { StagePresentation, StageView } from "../character/stage-texts";
import type { LocalProfileFields } from "../recorded-audio/profile";
import type { StageCore, StageMotionState } from "../stage-records";
import { INITIAL_PROFILE_FIELDS, panelModel, type StageSettings } from "./panel-model";
import { StagePanel } from "./StagePanel";

export interface StageControlsProps {
  /** The mounted stage, or null before it exists. */
  readonly core: StageCore | null;
  readonly view: StageView;
  readonly motion: StageMotionState;
  readonly presentation: StagePresentation;
  readonly controlsVisible: boolean;
  /** Whether the stage was given a catalog client. */
  readonly catalogClient: boolean;
  readonly preview: (displayName: string) => ReactNode;
  /** The viewport and the status line. */
  readonly children: ReactNode;
}

/** The stage's own choices as they stand (the operations publish after changing them, which
 *  renders the panel again). */
function settingsOf(core: StageCore | null, catalogClient: boolean): StageSettings {
  const stage = core?.stage;
  return {
    display: stage?.display ?? "avatar",
    viewAngle: stage?.viewAngle ?? "front",
    faceFocus: stage?.faceFocus ?? false,
    catalogClient,
  };
}

export function StageControls({ core, view, motion, presentation, controlsVisible, catalogClient, preview, children }: StageControlsProps) {
  const [fields, setFields] = useState<LocalProfileFields>(INITIAL_PROFILE_FIELDS);
  const operations = core?.operations ?? null;
  const model = panelModel(
    view,
    motion,
    settingsOf(core, catalogClient),
    operations?.models ?? [],
    operations?.selectedAssetId ?? null,
    fields,
    presentation,
    controlsVisible,
  );
  return (
    <StagePanel
      model={model}
      operations={operations}
      onProfileField={(name, value) => setFields((current) => ({ ...current, [name]: value }))}
      preview={preview}
    >
      {children}
    </StagePanel>
  );
}
