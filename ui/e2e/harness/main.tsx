// Test harness page: the shared controls and the feeds, rendered from the same
// sources and style sheet as the product page. ?view=sampler or ?view=feeds.
import "../../styles/index.css";
import { StrictMode, useState } from "react";
import { createRoot } from "react-dom/client";
import { GLYPH_NAMES, Glyph } from "../../shared/Glyph";
import {
  Group,
  KeyCaps,
  LevelBars,
  Notice,
  Row,
  SegmentedControl,
  Select,
  Switch,
} from "../../shared/controls";
import { levelRing, modelList, settingsFeed, statusFeed, transcriptFeed, useFeed } from "../../shared/feeds";

const changes: { control: string; value: unknown }[] = [];
(window as unknown as { __changes: typeof changes }).__changes = changes;
const record = (control: string) => (value: unknown) => changes.push({ control, value });

const POSITIONS = [
  { value: "top-center", label: "Top centre", sub: "default" },
  { value: "bottom-center", label: "Bottom centre" },
  { value: "top-right", label: "Top right" },
  { value: "bottom-right", label: "Bottom right" },
];

function Sampler() {
  const [login, setLogin] = useState(true);
  const [esc, setEsc] = useState(false);
  const [mode, setMode] = useState("toggle");
  const [position, setPosition] = useState("top-center");
  return (
    <div className="vx-root sampler" style={{ padding: 24, minHeight: "100%" }}>
      <h1 className="vx-page-title">Controls</h1>
      <Group title="Switches" desc="Each switch reports its new value to its owner.">
        <Row title="Start at login" sub="Quorvane starts when you log in.">
          <Switch
            label="Start at login"
            checked={login}
            onChange={(v) => {
              record("login")(v);
              setLogin(v);
            }}
          />
        </Row>
        <Row title="Esc stops dictation">
          <Switch label="Esc stops dictation" checked={esc} onChange={setEsc} />
        </Row>
        <Row title="Locked setting" sub="">
          <Switch label="Locked" checked={false} disabled onChange={record("locked")} />
        </Row>
        <Row
          title="A very long title that has to share its row with a switch and wraps onto another line when the window is narrow"
          sub="The switch keeps its size."
        >
          <Switch label="Long row" checked onChange={() => {}} />
        </Row>
      </Group>
      <Group title="Choices">
        <Row title="Mode" sub="Toggle or hold the shortcut.">
          <SegmentedControl
            label="Mode"
            value={mode}
            options={[
              { value: "toggle", label: "Toggle" },
              { value: "hold", label: "Hold" },
            ]}
            onChange={(v) => {
              record("mode")(v);
              setMode(v);
            }}
          />
        </Row>
        <Row title="Pill position">
          <Select
            label="Pill position"
            value={position}
            options={POSITIONS}
            onChange={(v) => {
              record("position")(v);
              setPosition(v);
            }}
          />
        </Row>
        <Row title="Microphone" sub="A value that is not among the options.">
          <Select label="Microphone" value="USB Audio Device" options={POSITIONS} onChange={record("microphone")} />
        </Row>
        <Row title="Unavailable">
          <Select label="Unavailable" value="top-center" options={POSITIONS} disabled onChange={record("unavailable")} />
        </Row>
      </Group>
      <Group title="Shortcut">
        <Row title="Dictation" sub="Press to start, press again to stop.">
          <KeyCaps accel="Ctrl+Alt+Space" />
        </Row>
        <Row title="Right Command">
          <KeyCaps accel="RightCmd" />
        </Row>
      </Group>
      <div style={{ display: "flex", gap: 8, flexWrap: "wrap", alignItems: "center", marginBottom: 24 }}>
        <button type="button" className="vx-btn vx-btn--primary">
          <Glyph name="download" />
          Download
        </button>
        <button type="button" className="vx-btn">
          <Glyph name="copy" />
          Copy
        </button>
        <button type="button" className="vx-btn vx-btn--flat">
          Flat
        </button>
        <button type="button" className="vx-btn vx-btn--danger">
          Delete
        </button>
        <button type="button" className="vx-btn vx-btn--small">
          Small
        </button>
        <button type="button" id="disabled-primary" className="vx-btn vx-btn--primary" disabled>
          <Glyph name="done" />
          Finish
        </button>
        <span className="vx-badge">Off</span>
        <span className="vx-badge vx-badge--on">On</span>
      </div>
      <div style={{ display: "grid", gap: 12, marginBottom: 24 }}>
        <Notice kind="ok" glyph="done">
          <strong>Ready.</strong> Words go into the focused field.
        </Notice>
        <Notice kind="paused" glyph="paused">
          <strong>Paused.</strong> Click into a text field to go on.
        </Notice>
        <Notice
          kind="error"
          glyph="error"
          action={
            <button type="button" className="vx-btn vx-btn--small">
              Retry
            </button>
          }
        >
          <strong>Couldn't send.</strong> Check the connection and try again.
        </Notice>
      </div>
      <div style={{ display: "flex", gap: 24, alignItems: "center", marginBottom: 24 }}>
        <span id="bars-18">
          <LevelBars bars={[0, 0.06, 0.5, 1]} />
        </span>
        <span id="bars-wide">
          <LevelBars bars={[0.1, 0.3, 0.6, 0.9, 0.6, 0.3, 0.02]} wide max={28} />
        </span>
        <span className="vx-note vx-note--ok" style={{ marginTop: 0 }}>
          <Glyph name="done" />
          Saved
        </span>
        <span className="vx-note vx-note--paused" style={{ marginTop: 0 }}>
          <Glyph name="paused" />
          Paused
        </span>
        <span className="vx-note vx-note--error" style={{ marginTop: 0 }}>
          <Glyph name="error" />
          Failed
        </span>
      </div>
      <div id="glyphs" style={{ display: "flex", gap: 12, marginBottom: 24, color: "var(--caret)" }}>
        {GLYPH_NAMES.map((name) => (
          <span key={name} title={name}>
            <Glyph name={name} />
          </span>
        ))}
        <span id="unknown-glyph" style={{ outline: "1px dotted var(--line)" }}>
          <Glyph name="no-such-icon" />
        </span>
      </div>
      <div className="vx-field" style={{ marginBottom: 12 }}>
        Dear Sam, the meeting moves to <span style={{ color: "var(--ink-wet)" }}>Thursday</span>
      </div>
      <div className="vx-mono" style={{ marginBottom: 12 }}>
        12:04:33.120 INFO quorvane_lib::settings: settings: saved
      </div>
      <div style={{ display: "flex", gap: 12 }}>
        <div id="forced-dark" data-theme="dark" style={{ background: "var(--surface)", color: "var(--ink)", padding: 12 }}>
          Dark <KeyCaps accel="Ctrl+K" />
        </div>
        <div id="forced-light" data-theme="light" style={{ background: "var(--surface)", color: "var(--ink)", padding: 12 }}>
          Light <KeyCaps accel="Ctrl+K" />
        </div>
      </div>
    </div>
  );
}

const MODEL = "parakeet-tdt-0.6b-v2-int8";

function Feeds() {
  const status = useFeed(statusFeed);
  const transcript = useFeed(transcriptFeed);
  const { settings, update } = useFeed(settingsFeed);
  const ring = useFeed(() => levelRing(7));
  const models = useFeed(modelList);
  const [cancelled, setCancelled] = useState("");
  return (
    <div className="vx-root" style={{ padding: 24 }}>
      <pre id="status">{JSON.stringify(status)}</pre>
      <pre id="transcript">{JSON.stringify(transcript)}</pre>
      <pre id="settings">{JSON.stringify(settings)}</pre>
      <Switch
        label="Esc stops dictation"
        checked={settings?.pill_close ?? false}
        onChange={(v) => update({ pill_close: v })}
      />
      <button type="button" id="mode-hold" onClick={() => update({ mode: "hold" })}>
        hold
      </button>
      <button
        type="button"
        id="both"
        onClick={() => {
          update({ mode: "hold" });
          update({ overlay_position: "bottom-right" });
        }}
      >
        both
      </button>
      <LevelBars bars={ring} max={16} />
      <pre id="ring">{JSON.stringify(ring)}</pre>
      <pre id="models">{JSON.stringify(models.models)}</pre>
      <pre id="progress">{JSON.stringify(models.progress)}</pre>
      <button type="button" id="download" onClick={() => models.download(MODEL)}>
        download
      </button>
      <button
        type="button"
        id="cancel"
        onClick={() =>
          models.cancel(MODEL).then(
            () => setCancelled("ok"),
            (e) => setCancelled(`failed: ${e}`),
          )
        }
      >
        cancel
      </button>
      <pre id="cancelled">{cancelled}</pre>
    </div>
  );
}

const view = new URLSearchParams(location.search).get("view");
const root = createRoot(document.getElementById("root")!);
root.render(<StrictMode>{view === "feeds" ? <Feeds /> : <Sampler />}</StrictMode>);
