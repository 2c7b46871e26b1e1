// The global shortcut's state, with the GNOME keybinding as the fallback
// when the desktop did not grant the shortcut.
import { useState } from "react";
import { callCommand } from "../shared/bridge";
import { Row } from "../shared/controls";
import { shortcutText } from "../shared/format";
import { Glyph } from "../shared/Glyph";
import type { ShortcutInfo } from "../shared/records";

interface GnomeResult {
  conflicts: string[];
  conflicts_removed: boolean;
}

export function statusSentence(info: ShortcutInfo): string {
  if (info.registered) {
    if (info.backend === "portal") {
      return `Registered with GNOME (desktop portal) as ${info.trigger}. Press and release work, so hold to talk works too.`;
    }
    if (info.backend === "native") {
      if (info.trigger === "RightCmd") return "Quorvane watches Right ⌘ through the Accessibility permission.";
      return `Registered as ${shortcutText(info.trigger)}. Press and release work, so hold to talk works too.`;
    }
    return `Registered for this X11 session as ${info.trigger}.`;
  }
  if (info.gnome_binding) return `GNOME runs "quorvane toggle" on ${info.gnome_binding}. Hold to talk needs the portal.`;
  if (info.error) return `Not registered: ${info.error}`;
  return "Not registered.";
}

export function ShortcutStatus({ info, shortcut }: { info: ShortcutInfo | null; shortcut: string }) {
  const [result, setResult] = useState<GnomeResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  if (!info) return null;

  const addGnome = (removeConflicts: boolean) => {
    callCommand<GnomeResult>("add_gnome_shortcut", { removeConflicts }).then(
      (r) => {
        setResult(r);
        setError(null);
      },
      (e) => setError(String(e)),
    );
  };

  let note = null;
  if (error !== null) {
    note = (
      <p className="vx-note vx-note--error">
        <Glyph name="error" />
        <span>{error}</span>
      </p>
    );
  } else if (result && result.conflicts.length > 0 && !result.conflicts_removed) {
    note = (
      <p className="vx-note vx-note--paused">
        <Glyph name="paused" />
        <span>
          Added. GNOME also uses {shortcut} for: {result.conflicts.join(", ")}.
        </span>{" "}
        <button type="button" className="vx-btn vx-btn--small vx-btn--flat inline-btn" onClick={() => addGnome(true)}>
          Free {shortcut}
        </button>
      </p>
    );
  } else if (result) {
    note = (
      <p className="vx-note vx-note--ok">
        <Glyph name="done" />
        <span>Added. {shortcut} now runs "quorvane toggle".</span>
      </p>
    );
  }

  return (
    <>
      <Row title="Shortcut status" sub={statusSentence(info)}>
        {!info.registered && info.gnome_available && (
          <button type="button" className="vx-btn vx-btn--small" onClick={() => addGnome(false)}>
            <Glyph name="keyboard" />
            {info.gnome_binding ? "Update GNOME shortcut" : "Add GNOME shortcut"}
          </button>
        )}
      </Row>
      {note && <div className="vx-row row-note">{note}</div>}
    </>
  );
}
