// The pill: a pure rendering of one status and transcript with the ring of
// recent levels, whose bars follow the ring without a render of the pill;
// its host decides what the buttons do.
import { Glyph } from "../shared/Glyph";
import { LevelBars, RingBars } from "../shared/controls";
import type { Store } from "../shared/feed-logic";
import type { Status, Transcript } from "../shared/records";
import { type LeftKind, type PillModel, pillModel, wordWindow } from "./pill-logic";
import "./pill.css";

export interface PillActions {
  putHere(): void;
  copy(): void;
  close?(): void;
  typeAsSaid?(): void;
  settings(page: string | null): void;
}

function Left({ kind, ring }: { kind: LeftKind; ring: Store<readonly number[]> }) {
  let content;
  if (kind === "bars" || kind === "muted") content = <RingBars ring={ring} max={16} />;
  else if (kind === "flat") content = <LevelBars bars={ring.getSnapshot().map(() => 0)} max={16} />;
  else if (kind === "caret") content = <span className="vx-caret is-blink" />;
  else content = <Glyph name={kind} />;
  return <span className={kind === "muted" ? "pill-left is-muted" : "pill-left"}>{content}</span>;
}

function Main({ model }: { model: PillModel }) {
  const main = model.main;
  if (main.kind === "label") {
    const label = (
      <span className={main.wraps ? "pill-label is-wrapping" : "pill-label"}>
        {main.text}
        {main.caret && <span className="vx-caret is-blink" />}
      </span>
    );
    if (!main.reason) return label;
    return (
      <span className="pill-label-stack">
        {label}
        <span className="pill-reason">{main.reason}</span>
      </span>
    );
  }
  const shown = wordWindow(main.words);
  return (
    <div className="pill-words">
      <span>
        <span className="vx-committed">{shown.committed}</span>
        <span className="vx-wet">{shown.tentative}</span>
        {main.caret && <span className="vx-caret" />}
      </span>
    </div>
  );
}

function CopyButton({ onClick }: { onClick: () => void }) {
  return (
    <button type="button" className="vx-pill-btn" onClick={onClick}>
      <Glyph name="copy" />
      Copy
    </button>
  );
}

function ActionButton({ model, status, actions }: { model: PillModel; status: Status; actions: PillActions }) {
  switch (model.action) {
    case "copy":
      return <CopyButton onClick={actions.copy} />;
    case "type-as-said":
      return (
        <button type="button" className="vx-pill-btn" onClick={() => actions.typeAsSaid?.()}>
          Type as said
        </button>
      );
    case "settings":
      return (
        <button type="button" className="vx-pill-btn" onClick={() => actions.settings(status.error_page ?? null)}>
          {status.error_page === "microphone" ? "Allow" : "Settings"}
        </button>
      );
    default:
      return null;
  }
}

export function PillView({
  status,
  transcript,
  ring,
  actions,
}: {
  status: Status;
  transcript: Transcript;
  ring: Store<readonly number[]>;
  actions: PillActions;
}) {
  const model = pillModel(status, transcript);
  if (!model) return null;
  const held = model.held;
  const classes = ["vx-pill", "pill"];
  if (held) classes.push("is-tall");
  if (model.error) classes.push("is-error");
  return (
    <div className={classes.join(" ")} role={model.error ? "alert" : "status"}>
      <div className="pill-row">
        <Left kind={model.left} ring={ring} />
        <Main model={model} />
        {model.status && <span className="pill-status">{model.status}</span>}
        <ActionButton model={model} status={status} actions={actions} />
        {actions.close && (
          <button type="button" className="vx-pill-btn pill-close" aria-label="Close" onClick={actions.close}>
            <Glyph name="close" />
          </button>
        )}
      </div>
      <div className="pill-row pill-held" aria-hidden={held ? "false" : "true"}>
        {held && (
          <>
            <span className="pill-held-label">{held.label}</span>
            {held.putHere && (
              <button
                type="button"
                className={held.putHerePrimary ? "vx-pill-btn vx-pill-btn--primary" : "vx-pill-btn"}
                onClick={actions.putHere}
              >
                Put it here
              </button>
            )}
            {held.copy && <CopyButton onClick={actions.copy} />}
          </>
        )}
      </div>
    </div>
  );
}
