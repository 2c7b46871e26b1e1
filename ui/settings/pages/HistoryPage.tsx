import "./HistoryPage.css";
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import { Glyph } from "../../shared/Glyph";
import { Group, Notice, Row, Select } from "../../shared/controls";
import { callCommand } from "../../shared/bridge";
import type { HistoryStore, HistoryView } from "../../shared/feed-logic";
import { historyFeed } from "../../shared/feeds";
import { appName, plural } from "../../shared/format";
import type { HistoryEntry } from "../../shared/records";
import {
  ENTRY_HEIGHT_GUESS,
  blockHeights,
  blockSize,
  drawnBlocks,
  formatHistoryTime,
  keepOption,
  keepOptions,
  keepSetting,
} from "./history-logic";
import type { PageProps } from "../SettingsWindow";

const COPIED_MS = 1500;
// The search is asked for once typing pauses this long, not at every key.
const SEARCH_DELAY_MS = 150;
function keepSub(keep: number | null): string {
  if (keep === 0) return "Nothing is saved. The tray can still paste or copy your last dictation until Quorvane quits.";
  if (keep === null) return "Every dictation is saved on this computer, readable only by you.";
  return `The last ${keep} are saved on this computer, readable only by you. Older ones are deleted.`;
}

interface ItemProps {
  entry: HistoryEntry;
  expanded: boolean;
  onToggle: (id: string) => void;
}

function HistoryItem({ entry, expanded, onToggle }: ItemProps) {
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
          {entry.maybe_undelivered === true && <span>May not all be typed</span>}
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
          onClick={() => onToggle(entry.id)}
        >
          {expanded ? "Show less" : "Show more"}
        </button>
      )}
    </article>
  );
}

// The nearest ancestor that scrolls.
function scroller(el: HTMLElement): HTMLElement {
  for (let at = el.parentElement; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return document.scrollingElement as HTMLElement;
}

// What the drawn blocks measured, for the search they were drawn for: their
// heights, and the height per entry that the first one gave, which the
// blocks never drawn are given.
interface DrawnSizes {
  query: string;
  heights: ReadonlyMap<number, number>;
  perEntry: number;
}
const NO_SIZES: DrawnSizes = { query: "", heights: new Map(), perEntry: ENTRY_HEIGHT_GUESS };

interface ListProps {
  view: HistoryView;
  store: HistoryStore;
  expanded: ReadonlySet<string>;
  onToggle: (id: string) => void;
}

// The found entries as blocks: those near the screen are drawn, the others
// are empty space of the height they had when drawn (or the drawn ones'
// average), so the list scrolls as one however long it is.
// Drawn again only when what it shows changed, not at each key of a search.
const HistoryList = memo(function HistoryList({ view, store, expanded, onToggle }: ListProps) {
  const listRef = useRef<HTMLDivElement>(null);
  const [drawnSizes, setSizes] = useState<DrawnSizes | null>(null);
  const sizes = drawnSizes?.query === view.query ? drawnSizes : null;
  const heights = blockHeights(view.matched, (sizes ?? NO_SIZES).heights, (sizes ?? NO_SIZES).perEntry);
  const [range, setRange] = useState<[number, number]>([0, 0]);
  const measured = (sizes ?? NO_SIZES).heights;
  const latest = useRef({ heights, measured, store, query: view.query, matched: view.matched, place: () => {} });
  useLayoutEffect(() => {
    latest.current = { ...latest.current, heights, measured, store, query: view.query, matched: view.matched };
    latest.current.place();
  });

  useEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const outer = scroller(list);
    const place = () => {
      const top = outer.getBoundingClientRect().top - list.getBoundingClientRect().top;
      const next = drawnBlocks(latest.current.heights, top, outer.clientHeight);
      setRange((now) => (now[0] === next[0] && now[1] === next[1] ? now : next));
      latest.current.store.show(next[0], next[1]);
    };
    latest.current.place = place;
    place();
    // A block drawn above the screen at a height other than its space had
    // moves what is on screen: the scroll position moves with it.
    const observer = new ResizeObserver((changes) => {
      const screenTop = outer.getBoundingClientRect().top;
      const { heights: before, measured, query, matched } = latest.current;
      const drawn = new Map<number, number>();
      let shift = 0;
      for (const change of changes) {
        const el = change.target as HTMLElement;
        // A block scrolled away reports its end with no height.
        if (!el.isConnected) {
          observer.unobserve(el);
          continue;
        }
        const block = Number(el.dataset.block);
        const height = el.offsetHeight;
        // A block drawn for the first time replaces space of a guessed height,
        // which moved all below it when it began above the screen; one drawn
        // before changed below its top (an entry shown whole), which moves
        // what is on screen only when the block is above it all.
        const box = el.getBoundingClientRect();
        if (measured.has(block) ? box.bottom <= screenTop : box.top < screenTop) shift += height - (before[block] ?? height);
        drawn.set(block, height);
      }
      if (shift !== 0) outer.scrollTop += shift;
      if (drawn.size === 0) return;
      setSizes((now) => {
        if (now?.query === query) return { ...now, heights: new Map([...now.heights, ...drawn]) };
        const [[block, height]] = drawn;
        return { query, heights: drawn, perEntry: height / Math.max(1, blockSize(matched, block)) };
      });
    });
    const observeBlocks = () => list.querySelectorAll(".history-block").forEach((el) => observer.observe(el));
    observeBlocks();
    const children = new MutationObserver(observeBlocks);
    children.observe(list, { childList: true });
    outer.addEventListener("scroll", place, { passive: true });
    window.addEventListener("resize", place);
    return () => {
      observer.disconnect();
      children.disconnect();
      outer.removeEventListener("scroll", place);
      window.removeEventListener("resize", place);
    };
  }, []);

  // A new search shows its first matches: the list's top comes back on screen.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const outer = scroller(list);
    const above = outer.getBoundingClientRect().top - list.getBoundingClientRect().top;
    if (above > 0) outer.scrollTop -= above;
  }, [view.query]);

  const [first, last] = [Math.min(range[0], heights.length - 1), Math.min(range[1], heights.length - 1)];
  const space = (from: number, to: number) => heights.slice(from, to).reduce((sum, h) => sum + h, 0);
  const drawn = [];
  for (let b = first; b <= last; b++) {
    const entries = view.blocks.get(b);
    drawn.push(
      entries ? (
        <div key={`block ${b}`} className="history-block" data-block={b}>
          {entries.map((entry) => (
            <HistoryItem key={entry.id} entry={entry} expanded={expanded.has(entry.id)} onToggle={onToggle} />
          ))}
        </div>
      ) : (
        <div key={`space ${b}`} className="history-space" style={{ height: heights[b] }} />
      ),
    );
  }
  return (
    <div ref={listRef} className="vx-list history-list">
      {first > 0 && <div className="history-space" style={{ height: space(0, first) }} />}
      {drawn}
      {last < heights.length - 1 && <div className="history-space" style={{ height: space(last + 1, heights.length) }} />}
    </div>
  );
});

function PastDictations({ view, store }: { view: HistoryView; store: HistoryStore }) {
  const [query, setQuery] = useState("");
  const [confirming, setConfirming] = useState(false);
  // Expanded entries by id: an entry drawn again after scrolling keeps it.
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const total = view.total ?? 0;
  // A cleared or emptied list takes the confirmation with it.
  if (confirming && total === 0) setConfirming(false);

  useEffect(() => {
    const timer = setTimeout(() => store.search(query), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [query, store]);

  const toggle = useCallback(
    (id: string) =>
      setExpanded((now) => {
        const next = new Set(now);
        if (!next.delete(id)) next.add(id);
        return next;
      }),
    [],
  );
  return (
    <section className="vx-group">
      <div className="group-head history-toolbar">
        <h2 className="vx-group-title">
          {"Past dictations "}
          {total > 0 && <span className="history-count">{total}</span>}
        </h2>
        {total > 0 && (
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
            Delete all {plural(total, "past dictation")}? This cannot be undone.
          </Notice>
        </div>
      )}
      {view.matched > 0 ? (
        <HistoryList view={view} store={store} expanded={expanded} onToggle={toggle} />
      ) : (
        <div className="history-empty">
          {total === 0 ? (
            <>
              <p className="history-empty-title">No dictations yet</p>
              <p>What you dictate shows up here, so you can copy it again later.</p>
            </>
          ) : (
            <p>Nothing matches “{view.query.trim()}”.</p>
          )}
        </div>
      )}
    </section>
  );
}

export function HistoryPage({ settings, update }: PageProps) {
  const [store] = useState(historyFeed);
  const history = useSyncExternalStore(store.subscribe, store.getSnapshot);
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
        history.total !== null && <PastDictations view={history} store={store} />
      )}
    </>
  );
}
