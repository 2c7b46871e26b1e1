// Step 3: whether Quorvane can type here, and the dictation shortcut with the
// GNOME keybinding as the fallback when the desktop did not grant it.
import { useState } from "react";
import { callCommand } from "../shared/bridge";
import { Notice } from "../shared/controls";
import { shortcutFeed, useFeed } from "../shared/feeds";
import { isMac } from "../shared/format";
import { Glyph } from "../shared/Glyph";
import { AccessibilityNotice } from "../settings/AccessibilityNotice";
import { ShortcutRecorder } from "../settings/ShortcutRecorder";

function TypingNotice({ injects }: { injects: boolean }) {
  if (injects) {
    return (
      <Notice kind="ok" glyph="done">
        <strong>Quorvane typing is ready.</strong> While you dictate, words go into the field that has keyboard focus.
        Your keyboard layout does not change.
      </Notice>
    );
  }
  if (isMac()) return <AccessibilityNotice />;
  return (
    <Notice kind="paused" glyph="keyboard">
      <strong>Quorvane cannot type into other apps here.</strong> It needs IBus, the input method GNOME uses. Until then
      your words show in the pill, and Copy puts them on the clipboard. Settings → Diagnostics shows why.
    </Notice>
  );
}

function Note({ kind, glyph, text }: { kind: "ok" | "paused" | "error"; glyph: string; text: string }) {
  return (
    <p className={`vx-note vx-note--${kind}`}>
      <Glyph name={glyph} />
      <span>{text}</span>
    </p>
  );
}

export function TypingStep({
  injects,
  shortcut,
  onShortcut,
}: {
  injects: boolean;
  shortcut: string;
  onShortcut: (accel: string) => void;
}) {
  const info = useFeed(shortcutFeed);
  const [added, setAdded] = useState<string | null>(null);
  const [gnomeError, setGnomeError] = useState<string | null>(null);

  const addGnome = () => {
    callCommand<{ binding: string }>("add_gnome_shortcut", { removeConflicts: false }).then(
      (result) => {
        setAdded(result.binding);
        setGnomeError(null);
      },
      (e) => setGnomeError(String(e)),
    );
  };

  const offer = info !== null && !info.registered && !info.gnome_binding && info.gnome_available && added === null;
  return (
    <>
      <TypingNotice injects={injects} />
      <div className="onb-shortcut">
        <p className="vx-caption-label">Your dictation shortcut</p>
        <ShortcutRecorder accelerator={shortcut} onChange={onShortcut} />
        {info?.registered && (
          <Note
            kind="ok"
            glyph="done"
            text={info.backend === "portal" ? "GNOME confirmed the shortcut." : "Shortcut is active."}
          />
        )}
        {offer && (
          <div className="onb-gnome">
            <Note
              kind="paused"
              glyph="paused"
              text="This desktop did not offer a global shortcut to apps. Add it as a GNOME keyboard shortcut instead."
            />
            <button type="button" className="vx-btn vx-btn--small" onClick={addGnome}>
              <Glyph name="keyboard" />
              Add GNOME shortcut
            </button>
          </div>
        )}
        {added !== null && <Note kind="ok" glyph="done" text="Added to GNOME keyboard shortcuts." />}
        {gnomeError !== null && <Note kind="error" glyph="error" text={gnomeError} />}
      </div>
    </>
  );
}
