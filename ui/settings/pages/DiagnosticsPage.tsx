import "./DiagnosticsPage.css";
import { useEffect, useState } from "react";
import { Glyph } from "../../shared/Glyph";
import { Group, LevelBars, Row } from "../../shared/controls";
import { callCommand } from "../../shared/bridge";
import { levelRing, statusFeed, useFeed } from "../../shared/feeds";
import { emptyRing } from "../../shared/feed-logic";
import { isMac } from "../../shared/format";
import type { Diagnostics } from "../../shared/records";
import { accessibilitySub, displaySub, ibusSub, imeBadge, logText, shortcutSub } from "./diagnostics-text";

const POLL_MS = 2000;
const BARS = 24;
const OFF_BARS = emptyRing(BARS);

// Asks for a report now and every 2 s; a tick while a request is still out is
// skipped, so a slow answer never piles requests up.
function useDiagnostics(): Diagnostics | null {
  const [report, setReport] = useState<Diagnostics | null>(null);
  useEffect(() => {
    let live = true;
    let inFlight = false;
    const poll = () => {
      if (inFlight) return;
      inFlight = true;
      callCommand<Diagnostics>("get_diagnostics")
        .then(
          (next) => {
            if (live) setReport(next);
          },
          () => {},
        )
        .finally(() => {
          inFlight = false;
        });
    };
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, []);
  return report;
}

export function DiagnosticsPage() {
  const report = useDiagnostics();
  const status = useFeed(statusFeed);
  const ring = useFeed(() => levelRing(BARS));
  const [logCopied, setLogCopied] = useState(false);
  const testing = status?.mic_test ?? false;

  // The test must not outlive the page that started it.
  useEffect(
    () => () => {
      callCommand("mic_test", { on: false }).catch(() => {});
    },
    [],
  );

  if (report === null) return null;
  const { ime } = report;
  const badge = imeBadge(ime.state);
  const mac = isMac();
  const copyLog = () => {
    navigator.clipboard?.writeText(report.log.join("\n")).then(
      () => setLogCopied(true),
      () => {},
    );
  };
  return (
    <>
      <Group title="Input method">
        <Row title="Quorvane typing" sub={ime.message}>
          <span className={badge.className}>{badge.text}</span>
        </Row>
        {ime.warnings.map((warning, i) => (
          <div key={i} className="vx-row row-note">
            <p className="vx-note vx-note--paused">
              <Glyph name="paused" />
              <span>{warning}</span>
            </p>
          </div>
        ))}
        {mac ? (
          <Row title="Accessibility" sub={accessibilitySub(ime)}>
            {!ime.active && (
              <button
                type="button"
                className="vx-btn vx-btn--small"
                onClick={() => {
                  callCommand("request_accessibility").catch(() => {});
                }}
              >
                Open settings
              </button>
            )}
          </Row>
        ) : (
          <Row title="IBus engine" sub={ibusSub(ime)} />
        )}
        <Row title="Text goes to" sub={report.sink_injects ? "The focused field" : "The pill (copy to paste)"}>
          <code className="vx-mono">{report.sink}</code>
        </Row>
      </Group>
      <Group title="Speech">
        <Row title="Model" sub={report.engine} />
        <Row title="Last dictation" sub={report.last_session ?? "None yet"} />
      </Group>
      <Group title="Microphone">
        <Row title="Level" sub={`Input: ${report.audio}`}>
          <div className="diag-meter">
            <LevelBars bars={testing ? ring : OFF_BARS} max={20} />
            <button
              type="button"
              className="vx-btn vx-btn--small"
              onClick={() => {
                callCommand("mic_test", { on: !testing }).catch(() => {});
              }}
            >
              <Glyph name={testing ? "stop" : "mic"} />
              {testing ? "Stop" : "Test"}
            </button>
          </div>
        </Row>
      </Group>
      <Group title="Session">
        {!mac && <Row title="Display" sub={displaySub(report)} />}
        <Row title="Shortcut" sub={shortcutSub(report.shortcut)} />
      </Group>
      <section className="vx-group">
        <div className="group-head">
          <h2 className="vx-group-title">Last session log</h2>
          <button type="button" className="vx-btn vx-btn--small" onClick={copyLog}>
            <Glyph name="copy" />
            {logCopied ? "Copied" : "Copy log"}
          </button>
        </div>
        <pre className="vx-mono diag-log">{logText(report.log)}</pre>
        <dl className="diag-paths vx-mono">
          <dt>Settings</dt>
          <dd>{report.settings_path}</dd>
          <dt>Log</dt>
          <dd>{report.log_path}</dd>
          <dt>Last dictations</dt>
          <dd>{report.history_path}</dd>
          <dt>Models</dt>
          <dd>{report.models_dir}</dd>
        </dl>
      </section>
      <p className="vx-caption-label about-line">
        Quorvane {report.version}. Everything runs on this computer; nothing you say leaves it. Built with open-source
        software and models:{" "}
        <button
          type="button"
          className="about-licenses"
          onClick={() => {
            callCommand("open_licenses").catch(() => {});
          }}
        >
          third-party licences
        </button>
        .
      </p>
    </>
  );
}
