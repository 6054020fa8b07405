// The stage's control panel and the stage presentation's transport, rendered from the panel model:
// this component decides nothing, it shows the model and calls the stage's operations. Its last
// child is the viewport with the status line, which the stage hands in.
import { useId, type ReactNode } from "react";
import { OPTION_DARK, SELECT_DARK } from "../../clients/ui/select";
import type { LocalProfileFields } from "../recorded-audio/profile";
import type { StageOperations } from "../stage-records";
import type { LocalSettings, MotionCard, PanelButton, PanelModel, PanelNote, SourceCard, Transport } from "./panel-model";
import { PANEL_TEXTS, SETTINGS_TEXTS, TRANSPORT_TEXTS } from "./panel-texts";

export interface StagePanelProps {
  readonly model: PanelModel;
  /** The stage's operations; null before the stage exists (every control then does nothing). */
  readonly operations: StageOperations | null;
  readonly onProfileField: (name: keyof LocalProfileFields, value: string) => void;
  /** The device preview of the panel presentation, for the model's display name. */
  readonly preview: (displayName: string) => ReactNode;
  /** The viewport and the status line. */
  readonly children: ReactNode;
}

const CARD = "flex flex-col gap-2 rounded-lg border border-white/15 p-3";
const BUTTON =
  "rounded-full border border-white/25 px-3 py-1 text-sm enabled:hover:bg-white/10 disabled:cursor-not-allowed disabled:opacity-50";

/** A button of the model; a disabled one does nothing even when clicked by a script. */
function Button({ button, onPress }: { button: PanelButton; onPress: () => void }) {
  return (
    <button type="button" className={BUTTON} disabled={!button.enabled} onClick={() => button.enabled && onPress()}>
      {button.label}
    </button>
  );
}

function SourceCardView({ card, operations }: { card: SourceCard; operations: StageOperations | null }) {
  const choiceId = useId();
  return (
    <div className={CARD} data-panel="source">
      <h3 className="font-semibold">{PANEL_TEXTS.sourceCard}</h3>
      {card.models.length > 0 ? (
        <div className="flex items-center gap-2">
          <label htmlFor={choiceId}>{PANEL_TEXTS.installed}</label>
          <select
            id={choiceId}
            className={SELECT_DARK}
            value={card.selectedId ?? ""}
            disabled={!card.choiceEnabled}
            onChange={(event) => card.choiceEnabled && void operations?.selectModel(event.target.value)}
          >
            <option value="" disabled className={OPTION_DARK}>
              {PANEL_TEXTS.choose}
            </option>
            {card.models.map((model) => (
              <option key={model.id} value={model.id} className={OPTION_DARK}>
                {model.label}
              </option>
            ))}
          </select>
        </div>
      ) : null}
      <div className="flex flex-wrap gap-2">
        {card.reload !== null ? <Button button={card.reload} onPress={() => void operations?.reloadCatalog()} /> : null}
        {card.cancelShown ? (
          <Button button={{ label: PANEL_TEXTS.cancelLoad, enabled: true }} onPress={() => operations?.cancelLoad()} />
        ) : null}
      </div>
    </div>
  );
}

function Choice({ name, label, checked, onChoose }: { name: string; label: string; checked: boolean; onChoose: () => void }) {
  return (
    <label>
      <input type="radio" name={name} checked={checked} onChange={onChoose} />
      {label}
    </label>
  );
}

function DisplayCardView({ card, operations }: { card: NonNullable<PanelModel["displayCard"]>; operations: StageOperations | null }) {
  const name = useId();
  return (
    <div className={CARD} data-panel="display">
      <h3 className="font-semibold">{PANEL_TEXTS.displayCard}</h3>
      <fieldset className="flex gap-3">
        <legend>{PANEL_TEXTS.display}</legend>
        <Choice name={`${name}-display`} label={PANEL_TEXTS.displayAvatar} checked={card.display === "avatar"} onChoose={() => operations?.setDisplay("avatar")} />
        <Choice name={`${name}-display`} label={PANEL_TEXTS.displaySource} checked={card.display === "source"} onChoose={() => operations?.setDisplay("source")} />
      </fieldset>
      <fieldset className="flex gap-3">
        <legend>{PANEL_TEXTS.viewAngle}</legend>
        <Choice name={`${name}-angle`} label={PANEL_TEXTS.front} checked={card.viewAngle === "front"} onChoose={() => operations?.setViewAngle("front")} />
        <Choice name={`${name}-angle`} label={PANEL_TEXTS.side} checked={card.viewAngle === "side"} onChoose={() => operations?.setViewAngle("side")} />
      </fieldset>
      <label>
        <input
          type="checkbox"
          checked={card.faceFocus}
          data-face-focus={card.faceFocus ? "on" : "off"}
          onChange={(event) => operations?.setFaceFocus(event.target.checked)}
        />
        {PANEL_TEXTS.faceFocus}
      </label>
    </div>
  );
}

function MotionCardView({
  card,
  operations,
  fields,
}: {
  card: MotionCard;
  operations: StageOperations | null;
  fields: LocalProfileFields;
}) {
  const sliderId = useId();
  return (
    <div className={CARD} data-panel="motion">
      <h3 className="font-semibold">{PANEL_TEXTS.motionCard}</h3>
      <div className="flex flex-wrap gap-2">
        <Button button={card.localOnnx} onPress={() => void operations?.selectLocalInference()} />
        <Button button={card.recordedAudio} onPress={() => void operations?.selectRecordedAudio(fields)} />
        <Button button={card.recordedReplay} onPress={() => void operations?.selectRecordedReplay()} />
        <Button button={card.controlledPcm} onPress={() => void operations?.toggleControlledPcm()} />
      </div>
      <div className="flex flex-wrap gap-2">
        <Button button={card.playPause} onPress={() => operations?.playPause()} />
        <Button button={card.stop} onPress={() => operations?.stop()} />
        <Button button={card.previous} onPress={() => operations?.step(-1)} />
        <Button button={card.next} onPress={() => operations?.step(1)} />
      </div>
      <div className="flex items-center gap-2">
        <label htmlFor={sliderId}>{PANEL_TEXTS.slider}</label>
        <input
          id={sliderId}
          type="range"
          min={0}
          max={card.slider.max}
          step={1}
          value={card.slider.value}
          disabled={!card.slider.enabled}
          onChange={(event) => card.slider.enabled && operations?.seek(Number(event.target.value))}
        />
        <output htmlFor={sliderId} data-panel="readout">
          {card.readout}
        </output>
      </div>
    </div>
  );
}

function NumberInput({
  field,
  value,
  onChange,
}: {
  field: LocalSettings["bodyStyle"];
  value: string;
  onChange: (value: string) => void;
}) {
  const id = useId();
  return (
    <div className="flex flex-col gap-1">
      <label htmlFor={id}>{field.label}</label>
      <input
        id={id}
        type="number"
        className="rounded border border-white/25 bg-transparent px-2 py-1"
        min={field.min}
        max={field.max}
        step={1}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
    </div>
  );
}

function LocalSettingsView({ settings, onField }: { settings: LocalSettings; onField: StagePanelProps["onProfileField"] }) {
  const promptId = useId();
  const stepsId = useId();
  const { fields } = settings;
  return (
    <details className={CARD} data-panel="settings">
      <summary className="cursor-pointer font-semibold">{SETTINGS_TEXTS.title}</summary>
      <p className="text-slate-300">{SETTINGS_TEXTS.hint}</p>
      <label htmlFor={promptId}>{SETTINGS_TEXTS.prompt}</label>
      {/* A draft only: kept in the page's memory, never sent and never stored. */}
      <textarea
        id={promptId}
        rows={2}
        maxLength={4000}
        className="rounded border border-white/25 bg-transparent px-2 py-1"
        value={fields.prompt}
        onChange={(event) => onField("prompt", event.target.value)}
      />
      <NumberInput field={settings.bodyStyle} value={fields.bodyStyle} onChange={(value) => onField("bodyStyle", value)} />
      <NumberInput field={settings.faceStyle} value={fields.faceStyle} onChange={(value) => onField("faceStyle", value)} />
      <NumberInput field={settings.seed} value={fields.seed} onChange={(value) => onField("seed", value)} />
      <label htmlFor={stepsId}>{SETTINGS_TEXTS.steps}</label>
      <input id={stepsId} readOnly className="rounded border border-white/25 bg-transparent px-2 py-1" value={settings.steps} />
      {settings.profileNote !== null ? <p>{settings.profileNote}</p> : null}
      <p>{SETTINGS_TEXTS.unchanged}</p>
      {settings.invalid !== null ? (
        <p role="alert" data-panel="profile-invalid">
          {settings.invalid}
        </p>
      ) : null}
    </details>
  );
}

function Note({ note }: { note: PanelNote }) {
  return (
    <li data-note={note.key}>
      {note.text}
      {note.legend !== undefined ? (
        <ul className="mt-1 flex flex-wrap gap-3">
          {note.legend.map((entry) => (
            <li key={entry.label} className="flex items-center gap-1">
              {/* The colour is per entry: set through the CSSOM, as the page's policy wants. */}
              <span
                className="inline-block h-3 w-3 rounded-sm border border-black/70"
                data-swatch={entry.colour}
                style={{ backgroundColor: entry.colour }}
              />
              {entry.label}
            </li>
          ))}
        </ul>
      ) : null}
    </li>
  );
}

function TransportView({ transport, operations }: { transport: Transport; operations: StageOperations | null }) {
  const { playPause, stop } = transport;
  return (
    <div role="group" aria-label={TRANSPORT_TEXTS.group} className="absolute right-2 top-2 z-10 flex items-center gap-2 text-sm">
      <span>{transport.sourceLabel}</span>
      <button
        type="button"
        className={BUTTON}
        aria-label={playPause.label}
        disabled={!playPause.enabled}
        onClick={() => playPause.enabled && operations?.playPause()}
      >
        {playPause.text}
      </button>
      <Button button={stop} onPress={() => operations?.stop()} />
    </div>
  );
}

export function StagePanel({ model, operations, onProfileField, preview, children }: StagePanelProps) {
  const panel = model.presentation === "panel";
  const controls = model.controls ? (
    <>
      <h2 className="text-base font-semibold">{PANEL_TEXTS.title}</h2>
      <p className="text-slate-300">{PANEL_TEXTS.hint}</p>
      {model.sourceCard !== null ? <SourceCardView card={model.sourceCard} operations={operations} /> : null}
      {model.displayCard !== null ? <DisplayCardView card={model.displayCard} operations={operations} /> : null}
      {model.motionCard !== null ? (
        <MotionCardView card={model.motionCard} operations={operations} fields={model.profileFields} />
      ) : null}
      {model.settings !== null ? <LocalSettingsView settings={model.settings} onField={onProfileField} /> : null}
      {model.notes.length > 0 ? (
        <ul className="flex flex-col gap-1 text-slate-300" data-panel="notes">
          {model.notes.map((note) => (
            <Note key={note.key} note={note} />
          ))}
        </ul>
      ) : null}
    </>
  ) : null;
  return (
    <section
      aria-label={PANEL_TEXTS.title}
      className={`stage-${model.presentation} ${panel ? "flex w-full flex-col gap-3 text-sm text-slate-100" : "relative h-full w-full"}`}
      data-avatar-stage={model.presentation}
    >
      {model.preview !== null ? preview(model.preview.displayName) : null}
      {controls !== null && !panel ? (
        <div className="absolute left-2 top-2 z-10 flex max-h-full flex-col gap-3 overflow-y-auto text-sm text-slate-100">{controls}</div>
      ) : (
        controls
      )}
      {model.transport !== null ? <TransportView transport={model.transport} operations={operations} /> : null}
      <div className={panel ? "relative aspect-[4/3] w-full" : "absolute inset-0"}>{children}</div>
    </section>
  );
}
