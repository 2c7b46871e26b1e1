// Step 4: a first dictation into the wizard's own field, with the pill beside
// it, and the start-at-login and usage choices.
import { callCommand } from "../shared/bridge";
import { KeyCaps, Row, Switch } from "../shared/controls";
import { levelRing, statusFeed, transcriptFeed, useFeed, useFeedStore } from "../shared/feeds";
import { Glyph } from "../shared/Glyph";
import { type PillActions, PillView } from "../overlay/PillView";

const send = (cmd: string, args?: Record<string, unknown>) => {
  callCommand(cmd, args).catch(() => {});
};

const PILL_ACTIONS: PillActions = {
  putHere: () => send("put_here"),
  copy: () => send("copy_text"),
  settings: () => {},
};

function TryField({ shortcut, running }: { shortcut: string; running: boolean }) {
  const status = useFeed(statusFeed);
  const transcript = useFeed(transcriptFeed);
  const ring = useFeedStore(() => levelRing(7));
  const empty = transcript.committed === "" && transcript.tentative === "";
  return (
    <>
      <div className="vx-field is-focus try-field text-dictation" aria-live="polite">
        <span className="vx-committed">{transcript.committed}</span>
        <span className="vx-wet">{transcript.tentative}</span>
        <span className={running && empty ? "vx-caret is-blink" : "vx-caret"} />
        {!running && empty && (
          <span className="try-placeholder">
            Press <KeyCaps accel={shortcut} /> or Start, then talk.
          </span>
        )}
      </div>
      <div className="try-row">
        <button
          type="button"
          className="vx-btn"
          onClick={() => send("dictation", { action: running ? "stop" : "start" })}
        >
          <Glyph name={running ? "stop" : "mic"} />
          {running ? "Stop" : "Start"}
        </button>
        {running && status && (
          <div className="try-pill">
            <PillView status={status} transcript={transcript} ring={ring} actions={PILL_ACTIONS} />
          </div>
        )}
      </div>
    </>
  );
}

export function TryStep({
  shortcut,
  running,
  launchAtLogin,
  onLaunchAtLogin,
  usageStats,
  onUsageStats,
}: {
  shortcut: string;
  running: boolean;
  launchAtLogin: boolean;
  onLaunchAtLogin: (on: boolean) => void;
  usageStats: boolean;
  onUsageStats: (on: boolean) => void;
}) {
  return (
    <>
      <TryField shortcut={shortcut} running={running} />
      <div className="onb-login">
        <Row title="Start Quorvane when I log in" sub="It waits in the background for your shortcut.">
          <Switch label="Start Quorvane when I log in" checked={launchAtLogin} onChange={onLaunchAtLogin} />
        </Row>
        <Row
          title="Share usage stats"
          sub="Helps decide what to improve. Never what you say, and nothing that points to you. You can change it in Settings."
        >
          <Switch label="Share usage stats" checked={usageStats} onChange={onUsageStats} />
        </Row>
      </div>
    </>
  );
}
