// Write like me on the Speech page: the switch, its shortcut, the stored
// style and the Claude key, or the way into the wizard until it is set up.
import { useState } from "react";
import { callCommand } from "../../shared/bridge";
import { Row, Switch } from "../../shared/controls";
import { shortcutFeed, useFeed } from "../../shared/feeds";
import { shortcutText, supportsEscStop } from "../../shared/format";
import { useKeyStored } from "../../write-like-me/key-stored";
import { OffDeviceNotice } from "../../write-like-me/pieces";
import { isBlank, sameShortcut } from "../../write-like-me/wizard-logic";
import { ShortcutRecorder } from "../ShortcutRecorder";
import type { PageProps } from "../SettingsWindow";

const openWizard = () => {
  callCommand("open_window", { label: "write-like-me" }).catch(() => {});
};

export function WriteLikeMeGroup({ settings, update }: PageProps) {
  const info = useFeed(shortcutFeed);
  // Asked again on every settings record: the wizard stores the key in its own window.
  const [keyStored, setKeyStored] = useKeyStored(settings);
  const [editing, setEditing] = useState(false);
  const [storedStyle, setStoredStyle] = useState(settings.write_like_me_style);
  const [pending, setPending] = useState(settings.write_like_me_style);
  if (storedStyle !== settings.write_like_me_style) {
    setStoredStyle(settings.write_like_me_style);
    setPending(settings.write_like_me_style);
  }

  if (keyStored === null) return null;
  const same = sameShortcut(settings);
  const rightCmd = settings.shortcut === "RightCmd";
  const label = rightCmd ? "Right ⌘ with Shift" : shortcutText(settings.write_like_me_keys);
  const setUp = keyStored && !isBlank(settings.write_like_me_style);

  const remove = () => {
    callCommand<boolean>("set_claude_key", { key: "" }).then(
      (answer) => setKeyStored(answer === true),
      () => {},
    );
  };

  return (
    <section className="vx-group">
      <h2 className="vx-group-title">Write like me</h2>
      <p className="vx-group-desc">
        Press {label} instead of your shortcut, and Claude rewrites what you said in your own style before it is typed.
        You see the text once you stop, a second or two later.
      </p>
      <OffDeviceNotice />
      <div className="vx-list write-like-me-list">
        {setUp ? (
          <>
            <Row
              title="Write like me"
              sub={
                same
                  ? "Its shortcut is the same as your dictation shortcut. Pick another one below."
                  : `${label} dictates text that Claude rewrites. ${supportsEscStop(info) ? "Esc or " : ""}Type as said in the pill types your exact words instead.`
              }
            >
              <Switch
                label="Write like me"
                checked={settings.write_like_me}
                disabled={same}
                onChange={(write_like_me) => update({ write_like_me })}
              />
            </Row>
            {!rightCmd && (
              <Row title="Shortcut" sub="Starts a dictation that Claude rewrites. Your dictation shortcut stays as it is.">
                <ShortcutRecorder
                  accelerator={settings.write_like_me_keys}
                  onChange={(write_like_me_keys) => update({ write_like_me_keys })}
                />
              </Row>
            )}
            <Row
              title="Your style"
              sub={
                editing ? (
                  "Claude follows it for every rewrite."
                ) : (
                  <span className="wlm-style-preview">{settings.write_like_me_style}</span>
                )
              }
            >
              <div className="key-saved">
                <button type="button" className="vx-btn vx-btn--small" onClick={() => setEditing(!editing)}>
                  {editing ? "Done" : "Edit"}
                </button>
                <button type="button" className="vx-btn vx-btn--small" onClick={openWizard}>
                  Set up again
                </button>
              </div>
            </Row>
            {editing && (
              <div className="style-field">
                <textarea
                  id="write-like-me-style"
                  className="feedback-text"
                  rows={6}
                  aria-label="Your style"
                  value={pending}
                  onChange={(e) => setPending(e.target.value)}
                  onBlur={() => {
                    // A cleared style is not stored; the text goes as typed.
                    if (!isBlank(pending) && pending !== settings.write_like_me_style) {
                      update({ write_like_me_style: pending });
                    }
                  }}
                />
              </div>
            )}
            <Row title="Claude API key" sub="Saved on this computer only. Removing it turns Write like me off.">
              <button type="button" className="vx-btn vx-btn--small" onClick={remove}>
                Remove
              </button>
            </Row>
          </>
        ) : (
          <Row title="Not set up" sub="Needs a Claude API key and your style. About two minutes.">
            <button type="button" className="vx-btn vx-btn--primary vx-btn--small" onClick={openWizard}>
              Set up…
            </button>
          </Row>
        )}
      </div>
    </section>
  );
}
