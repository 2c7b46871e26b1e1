// Shows a shortcut as key caps and, after "Change", records a new one from
// the keyboard. The application's global shortcuts are paused meanwhile, so
// the current shortcut reaches the page instead of starting a dictation.
import { useEffect, useEffectEvent, useState } from "react";
import { callCommand } from "../shared/bridge";
import { KeyCaps } from "../shared/controls";
import { shortcutFeed, useFeed } from "../shared/feeds";
import { isMac, keyParts, modifierChoice } from "../shared/format";
import { Glyph } from "../shared/Glyph";
import type { ShortcutInfo } from "../shared/records";
import { MODIFIER_KEYS, isFKey, knownConflicts, modifierNames, shortcutKeyName } from "./recorder-logic";
import "./ShortcutRecorder.css";

const NO_KEY_NAME = "This key can't be part of a shortcut. Try a letter, a number, Space or an F key.";
const LONE_MODIFIER = isMac()
  ? "Only this reached Quorvane. Hold it and press a key, or, if you did, another app already uses that combination. Right ⌘ also works on its own."
  : "Only this reached Quorvane. Hold it and press a key, or, if you did, the desktop already uses that combination.";

const pause = (paused: boolean) => {
  callCommand("pause_shortcut", { paused }).catch(() => {});
};

function refusedMessage(accel: string, info: ShortcutInfo | null): string | null {
  const conflict = knownConflicts(accel, isMac());
  if (conflict) return conflict;
  if (info && !info.registered && info.backend === "native" && info.trigger === accel && info.error) {
    return "macOS did not accept this shortcut. Pick another.";
  }
  return null;
}

interface View {
  recording: boolean;
  message: string | null;
  live: string[];
  lone: string[] | null;
}

const IDLE: View = { recording: false, message: null, live: [], lone: null };

export function ShortcutRecorder({ accelerator, onChange }: { accelerator: string; onChange: (accel: string) => void }) {
  const info = useFeed(shortcutFeed);
  const [{ recording, message, live, lone }, setView] = useState(IDLE);
  const change = (part: Partial<View>) => setView((v) => ({ ...v, ...part }));
  const toShow = recording ? message : refusedMessage(accelerator, info);
  const [shown, setShown] = useState(toShow);
  if (toShow !== null && toShow !== shown) setShown(toShow);

  const handOn = useEffectEvent((accel: string) => onChange(accel));

  useEffect(() => {
    if (!recording) return;
    // This recording's own values, read and written by the listeners at once.
    let held: string[] = [];
    let keyPressed = false;
    const update = (part: Partial<View>) => setView((v) => ({ ...v, ...part }));
    const reset = () => setView(IDLE);
    const loneNotice = (mods: string[]) => update({ lone: mods, message: LONE_MODIFIER });
    const onKeyDown = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.repeat) return;
      if (e.key === "Escape" && !e.ctrlKey && !e.altKey && !e.metaKey) {
        reset();
        return;
      }
      const mods = modifierNames(e);
      if (MODIFIER_KEYS.has(e.key)) {
        if (held.length === 0) keyPressed = false;
        held = mods;
        update({ live: mods, lone: null, message: null });
        return;
      }
      keyPressed = true;
      const name = shortcutKeyName(e, isMac());
      let refusal: string | null = null;
      if (name === null) refusal = NO_KEY_NAME;
      else if (!isFKey(name) && mods.length === 0) refusal = `Add ${modifierChoice()}, so typing never triggers it.`;
      else if (!isFKey(name) && mods.join("+") === "Shift") {
        refusal = `${keyParts("Shift")[0]} alone types capitals. Add ${modifierChoice()}.`;
      }
      if (refusal !== null || name === null) {
        update({ lone: null, message: refusal });
        return;
      }
      reset();
      handOn([...mods, name].join("+"));
    };
    const onKeyUp = (e: KeyboardEvent) => {
      if (!MODIFIER_KEYS.has(e.key) || held.length === 0) return;
      const still = modifierNames(e);
      update({ live: still });
      if (still.length > 0) return;
      const previous = held;
      held = [];
      if (isMac() && !keyPressed && e.code === "MetaRight" && previous.join("+") === "Super") {
        reset();
        handOn("RightCmd");
      } else if (!keyPressed) {
        loneNotice(previous);
      }
    };
    const onBlur = () => {
      if (held.length > 0 && !keyPressed) loneNotice(held);
      held = [];
      update({ live: [] });
    };
    // A window closed while recording would otherwise leave every global
    // shortcut paused until the next registration.
    const onPageHide = () => pause(false);
    pause(true);
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    // Not in the capture phase: there it would also see the blur of every
    // element of the page, while the window keeps the focus.
    window.addEventListener("blur", onBlur);
    window.addEventListener("pagehide", onPageHide);
    return () => {
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("pagehide", onPageHide);
      pause(false);
    };
  }, [recording]);

  let box = "vx-recorder";
  if (recording) box += " is-recording";
  if (toShow !== null) box += " is-conflict";
  let keys;
  if (!recording) keys = <KeyCaps accel={accelerator} />;
  else if (live.length > 0) {
    keys = (
      <span className="recorder-live">
        <KeyCaps accel={live.join("+")} />
        <span className="recorder-plus">+ …</span>
      </span>
    );
  } else if (lone) {
    keys = (
      <span className="recorder-live">
        <KeyCaps accel={lone.join("+")} />
      </span>
    );
  } else keys = <span className="vx-recorder-hint">Press the new shortcut</span>;

  return (
    <div className="recorder-wrap">
      <div className={box}>
        {keys}
        <button
          type="button"
          className="vx-btn vx-btn--small vx-btn--flat"
          onClick={() => (recording ? setView(IDLE) : change({ recording: true }))}
        >
          {recording ? "Cancel" : "Change"}
        </button>
      </div>
      <div
        className={toShow !== null ? "recorder-note is-open" : "recorder-note"}
        aria-live="polite"
        aria-hidden={toShow === null}
        onTransitionEnd={(e) => {
          // Only once folded: the end of an opening that a close overtook comes late.
          if (toShow === null && getComputedStyle(e.currentTarget).opacity === "0") setShown(null);
        }}
      >
        <div>
          {shown !== null && (
            <p className="vx-note vx-note--paused">
              <Glyph name="paused" />
              <span>{shown}</span>
            </p>
          )}
        </div>
      </div>
    </div>
  );
}
