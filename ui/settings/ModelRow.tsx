// One speech model as a selectable card with its action and download progress.
// The Speech page and the onboarding's model step each give their own handlers.
import type { KeyboardEvent, MouseEvent } from "react";
import { megabytes } from "../shared/format";
import { Glyph } from "../shared/Glyph";
import type { ModelEntry, ModelProgress } from "../shared/records";
import { isBusy, percent, progressText } from "./model-logic";
import "./ModelRow.css";

export interface ModelRowProps {
  model: ModelEntry;
  selected: boolean;
  progress: ModelProgress | undefined;
  // How many of its downloads failed so far.
  failures?: number;
  onSelect: () => void;
  onDownload: () => void;
  onCancel: () => void;
}

export function ModelRow({ model, selected, progress, failures = 0, onSelect, onDownload, onCancel }: ModelRowProps) {
  const busy = isBusy(progress);
  const failed = progress?.state === "error";
  const shown = percent(progress);

  let action;
  if (busy) {
    action = (
      <button type="button" className="vx-btn vx-btn--small vx-btn--flat" onClick={onCancel}>
        Cancel
      </button>
    );
  } else if (failed) {
    action = (
      <button type="button" className="vx-btn vx-btn--small" onClick={onDownload}>
        Retry
      </button>
    );
  } else if (model.installed && selected) {
    action = <span className="vx-badge vx-badge--on">In use</span>;
  } else if (model.installed) {
    action = (
      <button type="button" className="vx-btn vx-btn--small" onClick={onSelect}>
        Use
      </button>
    );
  } else {
    action = (
      <button type="button" className="vx-btn vx-btn--small" onClick={onDownload}>
        <Glyph name="download" />
        {model.partial_bytes > 0 ? "Resume" : "Download"}
      </button>
    );
  }

  // The card's own buttons do their own thing on a click; keys rise to the card.
  const click = (e: MouseEvent) => {
    if (!(e.target as Element).closest("button")) onSelect();
  };
  const key = (e: KeyboardEvent) => {
    if (e.key !== " " && e.key !== "Enter") return;
    // Keeps Space from scrolling the page, but lets a button take its press.
    if (e.target === e.currentTarget) e.preventDefault();
    onSelect();
  };

  return (
    <div
      className={selected ? "vx-model is-selected" : "vx-model"}
      role="radio"
      aria-checked={selected}
      tabIndex={0}
      onClick={click}
      onKeyDown={key}
    >
      <span className="vx-radio" aria-hidden="true" />
      <div className="vx-model-name">
        {model.languages}
        {model.recommended && <span className="model-rec">Recommended</span>}
      </div>
      <div className="vx-model-action">{action}</div>
      <div className="vx-model-meta">
        <span>
          <b>{megabytes(model.size_bytes)}</b>
        </span>
        <span>{model.speed_label}</span>
        <span>{model.name}</span>
      </div>
      {busy && progress && (
        <>
          <div className="vx-progress" role="progressbar" aria-valuenow={shown} aria-valuemin={0} aria-valuemax={100}>
            <i style={{ width: `${shown}%` }} />
          </div>
          <div className="vx-progress-text">
            <span>{progressText(progress)}</span>
          </div>
        </>
      )}
      {failed && (
        <p className="vx-note vx-note--error model-error">
          <Glyph name="error" />
          <span>
            {progress.error || "Download failed. Try again."}
            {failures > 1 && ` Tried ${failures} times.`}
          </span>
        </p>
      )}
    </div>
  );
}
