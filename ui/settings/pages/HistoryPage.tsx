import "./HistoryPage.css";
import { useEffect, useRef, useState } from "react";
import { Glyph } from "../../shared/Glyph";
import { Group, Notice, Row, Select } from "../../shared/controls";
import { callCommand } from "../../shared/bridge";
import { historyFeed, useFeed } from "../../shared/feeds";
import { appName, plural } from "../../shared/format";
import type { HistoryEntry } from "../../shared/records";
import { formatHistoryTime, keepOption, keepOptions, keepSetting } from "./history-logic";
import type { PageProps } from "../SettingsWindow";

const COPIED_MS = 1500;

function keepSub(keep: number | null): string {
  if (keep === 0) return "Nothing is saved. The tray can still paste or copy your last dictation until Quorvane quits.";
  if (keep === null) return "Every dictation is saved on this computer, readable only by you.";
  return `The last ${keep} are saved on this computer, readable only by you. Older ones are deleted.`;
}

function HistoryItem({ entry }: { entry: HistoryEntry }) {
  const [expanded, setExpanded] = useState(false);
  const [overflowing, setOverflowing] = useState(false);
  const [copied, setCopied] = useState(false);
  const textRef = useRef<HTMLParagraphElement>(null);
  const spoken = typeof entry.spoken === "string" && entry.spoken !== "" ? entry.spoken : null;
  const app = appName(entry.target_client);

  useEffect(() => {
    const el = textRef.current;
    if (expanded || !el) return;
    const measure = () => setOverflowing(el.scrollHeight - el.clientHeight > 1);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [expanded, entry.text]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = () => {
    navigator.clipboard?.writeText(entry.text).then(
      () => setCopied(true),
      () => {},
    );
  };

  return (
    <article className="history-item">
      <div className="history-head">
        <div className="history-meta">
          <span className="history-time">{formatHistoryTime(entry.started_at_ms)}</span>
          <span>{plural(entry.words, "word")}</span>
          {app !== null && <span>{app}</span>}
          {entry.undelivered && <span>Not all typed</span>}
          {spoken !== null && <span>Rewritten in your style</span>}
        </div>
        <div className="history-actions">
          <button type="button" className="vx-btn vx-btn--small" onClick={copy}>
            <Glyph name={copied ? "check" : "copy"} />
            {copied ? "Copied" : "Copy"}
          </button>
          <button
            type="button"
            className="vx-btn vx-btn--small"
            onClick={() => {
              callCommand("delete_history_item", { id: entry.id }).catch(() => {});
            }}
          >
            Delete
          </button>
        </div>
      </div>
      <p ref={textRef} className={expanded ? "history-text" : "history-text is-clamped"}>
        {entry.text}
      </p>
      {expanded && spoken !== null && (
        <p className="history-text history-spoken">
          <span className="history-spoken-label">As said: </span>
          {spoken}
        </p>
      )}
      {(overflowing || expanded || spoken !== null) && (
        <button
          type="button"
          className="vx-btn vx-btn--small vx-btn--flat history-more"
          aria-expanded={expanded}
          onClick={() => setExpanded(!expanded)}
        >
          {expanded ? "Show less" : "Show more"}
        </button>
      )}
    </article>
  );
}

function PastDictations({ list }: { list: HistoryEntry[] }) {
  const [query, setQuery] = useState("");
  const [confirming, setConfirming] = useState(false);
  // A cleared or emptied list takes the confirmation with it.
  if (confirming && list.length === 0) setConfirming(false);
  const trimmed = query.trim();
  const needle = trimmed.toLowerCase();
  const shown = needle === "" ? list : list.filter((entry) => entry.text.toLowerCase().includes(needle));
  return (
    <section className="vx-group">
      <div className="group-head history-toolbar">
        <h2 className="vx-group-title">
          {"Past dictations "}
          {list.length > 0 && <span className="history-count">{list.length}</span>}
        </h2>
        {list.length > 0 && (
          <div className="history-tools">
            <input
              type="search"
              className="history-search"
              placeholder="Search"
              aria-label="Search past dictations"
              value={query}
              onChange={(e) => setQuery(e.target.value)}
            />
            <button type="button" className="vx-btn vx-btn--small vx-btn--danger" onClick={() => setConfirming(true)}>
              Clear all
            </button>
          </div>
        )}
      </div>
      {confirming && (
        <div className="history-confirm">
          <Notice
            kind="error"
            glyph="error"
            action={
              <div className="history-confirm-actions">
                <button type="button" className="vx-btn vx-btn--small vx-btn--flat" onClick={() => setConfirming(false)}>
                  Cancel
                </button>
                <button
                  type="button"
                  className="vx-btn vx-btn--small vx-btn--danger"
                  onClick={() => {
                    setConfirming(false);
                    callCommand("clear_history").catch(() => {});
                  }}
                >
                  Delete all
                </button>
              </div>
            }
          >
            Delete all {plural(list.length, "past dictation")}? This cannot be undone.
          </Notice>
        </div>
      )}
      {shown.length > 0 ? (
        <div className="vx-list history-list">
          {shown.map((entry) => (
            <HistoryItem key={entry.id} entry={entry} />
          ))}
        </div>
      ) : (
        <div className="history-empty">
          {list.length === 0 ? (
            <>
              <p className="history-empty-title">No dictations yet</p>
              <p>What you dictate shows up here, so you can copy it again later.</p>
            </>
          ) : (
            <p>Nothing matches “{trimmed}”.</p>
          )}
        </div>
      )}
    </section>
  );
}

export function HistoryPage({ settings, update }: PageProps) {
  const history = useFeed(historyFeed);
  const keep = settings.history_keep;
  const off = keep === 0;
  return (
    <>
      <Group>
        <Row title="Keep past dictations" sub={keepSub(keep)}>
          <Select
            label="Keep past dictations"
            value={keepOption(keep)}
            options={keepOptions}
            onChange={(value) => update({ history_keep: keepSetting(value) })}
          />
        </Row>
      </Group>
      {off ? (
        <div className="history-empty">
          <p className="history-empty-title">History is off</p>
          <p>Pick how many dictations to keep above to start saving them again.</p>
        </div>
      ) : (
        history !== null && <PastDictations list={history} />
      )}
    </>
  );
}
