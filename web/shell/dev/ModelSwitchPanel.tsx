// The developer window's model switch: the main window's conversation model, and a select that
// asks the main window's composer to switch through its "model:" tool.
import { useId, useState } from "react";
import { OPTION_LIGHT, SELECT_LIGHT } from "../../clients/ui/select";
import { isPlainRecord } from "../../clients/validate";
import { devBridge, type DevBridge } from "./dev-bridge";
import { DEV_TEXTS } from "./dev-texts";

interface ModelEntry {
  readonly id: string;
  readonly name: string;
  readonly selectable: boolean;
}

interface ModelSnapshot {
  readonly modelId: string;
  readonly models: readonly ModelEntry[];
  readonly canSwitch: boolean;
}

/** The composer's "model" snapshot, or null when there is none (or it is not one). */
function modelSnapshot(value: unknown): ModelSnapshot | null {
  if (!isPlainRecord(value) || typeof value.modelId !== "string" || !Array.isArray(value.models)) {
    return null;
  }
  const models = value.models.filter(
    (entry): entry is ModelEntry =>
      isPlainRecord(entry) &&
      typeof entry.id === "string" &&
      typeof entry.name === "string" &&
      typeof entry.selectable === "boolean",
  );
  return { modelId: value.modelId, models, canSwitch: value.canSwitch === true };
}

export interface ModelSwitchPanelProps {
  /** The main window's "model" snapshot, as it came. */
  readonly snapshot: unknown;
  /** The main window's epoch the developer window knows. */
  readonly epoch: number;
  readonly devRequest?: DevBridge["devRequest"];
}

export function ModelSwitchPanel({ snapshot, epoch, devRequest = devBridge.devRequest }: ModelSwitchPanelProps) {
  const selectId = useId();
  const [switching, setSwitching] = useState(false);
  const [failed, setFailed] = useState(false);
  const model = modelSnapshot(snapshot);
  if (model === null) {
    return <p className="text-sm text-slate-600">{DEV_TEXTS.modelWaiting}</p>;
  }

  const choose = (modelId: string) => {
    setSwitching(true);
    setFailed(false);
    devRequest("tool", epoch, `model:${modelId}`)
      .catch(() => setFailed(true))
      .finally(() => setSwitching(false));
  };

  return (
    <section className="flex flex-col gap-2">
      <h2 className="text-base font-semibold">{DEV_TEXTS.modelHeading}</h2>
      <p className="text-sm text-slate-600">{DEV_TEXTS.modelNote}</p>
      <label htmlFor={selectId} className="text-sm">
        {DEV_TEXTS.modelLabel}
      </label>
      <select
        id={selectId}
        className={SELECT_LIGHT}
        value={model.modelId}
        disabled={switching || !model.canSwitch}
        onChange={(event) => choose(event.currentTarget.value)}
      >
        {model.models.map((entry) => (
          <option key={entry.id} value={entry.id} disabled={!entry.selectable} className={OPTION_LIGHT}>
            {entry.selectable ? entry.name : entry.name + DEV_TEXTS.modelUnverified}
          </option>
        ))}
      </select>
      {failed ? (
        <p role="alert" className="text-sm text-[#b83e20]">
          {DEV_TEXTS.modelFailed}
        </p>
      ) : null}
    </section>
  );
}
