// How a dictation starts and where the pill shows, under a warning when the
// program cannot type into other applications.
import { Group, Notice, Row, SegmentedControl, Select, Switch } from "../shared/controls";
import { shortcutFeed, statusFeed, useFeed } from "../shared/feeds";
import { isMac, supportsEscStop } from "../shared/format";
import type { OverlayPosition, ShortcutMode } from "../shared/records";
import { AccessibilityNotice } from "./AccessibilityNotice";
import { AiToolsGroup } from "./AiToolsGroup";
import { ShortcutRecorder } from "./ShortcutRecorder";
import { ShortcutStatus } from "./ShortcutStatus";
import type { PageProps } from "./SettingsWindow";

const MODES: { value: ShortcutMode; label: string }[] = [
  { value: "toggle", label: "Toggle" },
  { value: "hold", label: "Hold to talk" },
];

const POSITIONS: { value: OverlayPosition; label: string }[] = [
  { value: "top-center", label: "Top center" },
  { value: "bottom-center", label: "Bottom center" },
  { value: "top-right", label: "Top right" },
  { value: "bottom-right", label: "Bottom right" },
];

function TypingNotice() {
  const status = useFeed(statusFeed);
  if (!status || status.sink_injects) return null;
  return (
    <section className="vx-group">
      {isMac() ? (
        <AccessibilityNotice />
      ) : (
        <Notice kind="paused" glyph="keyboard">
          <strong>Quorvane cannot type into other apps here.</strong> Text stays in the pill; use Copy to paste it.
          Diagnostics shows why.
        </Notice>
      )}
    </section>
  );
}

function modeSub(shortcut: string, mode: ShortcutMode): string {
  if (shortcut === "RightCmd") {
    return "Tap Right ⌘ to start and again to stop, or hold it while you talk and let go to stop. With another key it stays a normal ⌘ shortcut.";
  }
  return mode === "toggle"
    ? "Toggle: press once to start, again to stop."
    : "Hold to talk: speak while you hold the keys, let go to stop.";
}

export function GeneralPage({ settings, update }: PageProps) {
  const info = useFeed(shortcutFeed);
  return (
    <>
      <TypingNotice />
      <Group title="Shortcut">
        <Row title="Start and stop dictation" sub="Works in every app.">
          <ShortcutRecorder accelerator={settings.shortcut} onChange={(shortcut) => update({ shortcut })} />
        </Row>
        <Row title="How the shortcut works" sub={modeSub(settings.shortcut, settings.mode)}>
          {settings.shortcut !== "RightCmd" && (
            <SegmentedControl
              label="How the shortcut works"
              value={settings.mode}
              options={MODES}
              onChange={(mode) => update({ mode })}
            />
          )}
        </Row>
        <ShortcutStatus info={info} shortcut={settings.shortcut} />
      </Group>
      <Group title="On screen">
        <Row
          title="Where the pill shows"
          sub="The pill shows what you said and where it goes. It never takes the keyboard focus."
        >
          <Select
            label="Where the pill shows"
            value={settings.overlay_position}
            options={POSITIONS}
            onChange={(overlay_position) => update({ overlay_position })}
          />
        </Row>
        {supportsEscStop(info) && (
          <Row
            title="Esc stops dictation"
            sub="While you dictate, Esc stops it like the × on the pill. The rest of the time Esc works as usual."
          >
            <Switch label="Esc stops dictation" checked={settings.pill_close} onChange={(pill_close) => update({ pill_close })} />
          </Row>
        )}
      </Group>
      <Group title="Startup">
        <Row
          title="Launch at login"
          sub="Quorvane waits in the tray. The microphone stays off until you press the shortcut."
        >
          <Switch
            label="Launch at login"
            checked={settings.launch_at_login}
            onChange={(launch_at_login) => update({ launch_at_login })}
          />
        </Row>
      </Group>
      <AiToolsGroup settings={settings} update={update} />
    </>
  );
}
