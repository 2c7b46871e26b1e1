// What the feeds do, free of React: each feed is an external store that starts
// following the application when its first reader subscribes and stops when
// the last one leaves. feeds.ts hands them to useSyncExternalStore.
import type { Bridge, Stop } from "./bridge";
import type { HistoryEntry, HistoryPage, LevelPayload, ModelEntry, ModelProgress, Settings } from "./records";

export type FeedBridge = Pick<Bridge, "callCommand" | "subscribe">;
export type Log = Pick<Console, "error">;

export interface Store<T> {
  subscribe(onChange: () => void): Stop;
  getSnapshot(): T;
}

export interface LiveStore<T> extends Store<T> {
  set(value: T): void;
}

// A value kept up to date by `start` while anyone reads it.
export function liveStore<T>(initial: T, start: (set: (value: T) => void) => Stop): LiveStore<T> {
  let value = initial;
  const readers = new Set<() => void>();
  let stop: Stop | null = null;
  const set = (next: T) => {
    value = next;
    for (const reader of [...readers]) reader();
  };
  return {
    set,
    getSnapshot: () => value,
    subscribe(onChange) {
      readers.add(onChange);
      if (readers.size === 1) stop = start(set);
      return () => {
        if (!readers.delete(onChange) || readers.size > 0) return;
        stop?.();
        stop = null;
      };
    },
  };
}

// Fetches `cmd` once; a failure keeps the value and goes to the console.
function fetchOnce<T>(bridge: FeedBridge, cmd: string, log: Log, take: (record: T) => void): void {
  bridge.callCommand<T>(cmd).then(take, (e) => log.error(cmd, e));
}

// Subscribes first and then fetches once; whichever arrives later wins, and
// nothing arrives after stop.
export function startRecordFeed<T>(
  bridge: FeedBridge,
  cmd: string,
  event: string,
  set: (record: T) => void,
  log: Log = console,
): Stop {
  let live = true;
  const stopEvents = bridge.subscribe(event, (payload) => {
    if (live) set(payload as T);
  });
  fetchOnce<T>(bridge, cmd, log, (record) => {
    if (live) set(record);
  });
  return () => {
    live = false;
    stopEvents();
  };
}

export function recordStore<T>(bridge: FeedBridge, cmd: string, event: string, initial: T, log: Log = console): Store<T> {
  return liveStore(initial, (set) => startRecordFeed(bridge, cmd, event, set, log));
}

// The history arrives a block of entries at a time, newest first: only the
// blocks the page draws are asked for and kept, so a long history costs the
// page no more than a short one. A search is answered by the application.
export const HISTORY_BLOCK = 50;

export interface HistoryView {
  // All stored entries; null until the first answer.
  total: number | null;
  // The entries the search finds (all without one).
  matched: number;
  // The search the blocks answer, as typed.
  query: string;
  // By block number: entries HISTORY_BLOCK * n on.
  blocks: ReadonlyMap<number, HistoryEntry[]>;
}

export interface HistoryStore extends Store<HistoryView> {
  search(query: string): void;
  // The blocks the page draws, first to last: those missing are asked for,
  // those far from them let go.
  show(first: number, last: number): void;
}

// Blocks kept on either side of those drawn.
const KEPT_AROUND = 2;
const NO_HISTORY: HistoryView = { total: null, matched: 0, query: "", blocks: new Map() };

// Each change of the history ("quorvane://history") and each new search asks
// again for the blocks drawn, which stay shown until their answers come;
// answers to an earlier round are dropped.
export function historyStore(bridge: FeedBridge, log: Log = console): HistoryStore {
  let query = "";
  let round = 0;
  let drawn: [number, number] = [0, 0];
  const asked = new Set<number>();
  let live = false;
  const inner = liveStore<HistoryView>(NO_HISTORY, () => {
    live = true;
    const stop = bridge.subscribe("quorvane://history", () => {
      if (live) again();
    });
    again();
    return () => {
      live = false;
      stop();
      query = "";
      asked.clear();
      inner.set(NO_HISTORY);
    };
  });
  const ask = (block: number) => {
    if (asked.has(block)) return;
    asked.add(block);
    const mine = round;
    const asking = query;
    bridge
      .callCommand<HistoryPage>("list_history", { query: asking, offset: block * HISTORY_BLOCK, limit: HISTORY_BLOCK })
      .then(
        (page) => {
          // Anything but a page keeps what is shown, as a failed fetch does.
          if (!live || mine !== round || !Array.isArray(page?.entries)) return;
          const blocks = new Map(inner.getSnapshot().blocks);
          blocks.set(block, page.entries);
          const count = Math.ceil(page.matched / HISTORY_BLOCK);
          for (const b of [...blocks.keys()]) if (b >= count) blocks.delete(b);
          inner.set({ total: page.total, matched: page.matched, query: asking, blocks });
        },
        (e) => {
          if (mine === round) asked.delete(block);
          log.error("list_history", e);
        },
      );
  };
  const fill = () => {
    for (let b = drawn[0]; b <= drawn[1]; b++) ask(b);
  };
  const again = () => {
    round++;
    asked.clear();
    fill();
  };
  return {
    subscribe: inner.subscribe,
    getSnapshot: inner.getSnapshot,
    search(next) {
      if (next === query) return;
      query = next;
      // A new search is shown from its first match.
      drawn = [0, drawn[1] - drawn[0]];
      if (live) again();
    },
    show(first, last) {
      drawn = [first, last];
      const view = inner.getSnapshot();
      const far = [...view.blocks.keys()].filter((b) => b < first - KEPT_AROUND || b > last + KEPT_AROUND);
      for (const b of [...asked]) if (b < first - KEPT_AROUND || b > last + KEPT_AROUND) asked.delete(b);
      if (far.length > 0) {
        const blocks = new Map(view.blocks);
        for (const b of far) blocks.delete(b);
        inner.set({ ...view, blocks });
      }
      if (live) fill();
    },
  };
}

export interface SettingsSnapshot {
  settings: Settings | null;
  // The text of the last refused change, until the next change is sent.
  error: string | null;
  update: (partial: Partial<Settings>) => void;
  // As `update`, for a caller that waits for the answer: fails with the error.
  apply: (partial: Partial<Settings>) => Promise<void>;
}

// The local settings copy follows every record the application sends, and
// every change goes back as the whole merged record. A refused change is read
// back from the application, so no control keeps showing a value it did not take.
export function settingsStore(bridge: FeedBridge, log: Log = console): Store<SettingsSnapshot> {
  let live = false;
  const change = (part: Partial<SettingsSnapshot>) => store.set({ ...store.getSnapshot(), ...part });
  const apply = (partial: Partial<Settings>): Promise<void> => {
    const local = store.getSnapshot().settings;
    if (local === null) return Promise.resolve();
    const merged = { ...local, ...partial };
    change({ settings: merged, error: null });
    return bridge.callCommand("set_settings", { settings: merged }).then(
      () => {},
      (e) => {
        log.error("set_settings", e);
        const error = String(e);
        if (live) {
          change({ error });
          fetchOnce<Settings>(bridge, "get_settings", log, (settings) => {
            if (live) change({ settings });
          });
        }
        throw error;
      },
    );
  };
  const update = (partial: Partial<Settings>): void => {
    apply(partial).catch(() => {});
  };
  const store = liveStore<SettingsSnapshot>({ settings: null, error: null, update, apply }, () => {
    live = true;
    const stop = startRecordFeed<Settings>(bridge, "get_settings", "quorvane://settings", (settings) => change({ settings }), log);
    return () => {
      live = false;
      stop();
    };
  });
  return store;
}

export function emptyRing(n: number): number[] {
  return new Array<number>(n).fill(0);
}

export function pushLevel(ring: readonly number[], payload: unknown): number[] {
  const raw = (payload as Partial<LevelPayload> | null)?.level;
  const level = typeof raw === "number" && Number.isFinite(raw) ? raw : 0;
  return [...ring.slice(1), level];
}

export function levelStore(bridge: FeedBridge, n: number): Store<number[]> {
  const store = liveStore(emptyRing(n), (set) => {
    let live = true;
    const stop = bridge.subscribe("quorvane://level", (payload) => {
      if (live) set(pushLevel(store.getSnapshot(), payload));
    });
    return () => {
      live = false;
      stop();
    };
  });
  return store;
}

export function optimisticProgress(id: string): ModelProgress {
  return { id, downloaded_bytes: 0, total_bytes: 1, state: "downloading", error: null };
}

export interface ModelListSnapshot {
  models: ModelEntry[];
  progress: Record<string, ModelProgress>;
  // Downloads that ended in error, by model, since the view's feed started:
  // a retry that fails again at once still shows that it tried.
  failures: Record<string, number>;
  download: (id: string) => void;
  cancel: (id: string) => Promise<unknown>;
}

// The model list with the latest progress of each download.
export function modelListStore(bridge: FeedBridge, log: Log = console): Store<ModelListSnapshot> {
  const change = (part: Partial<ModelListSnapshot>) => store.set({ ...store.getSnapshot(), ...part });
  const download = (id: string): void => {
    change({ progress: { ...store.getSnapshot().progress, [id]: optimisticProgress(id) } });
    bridge.callCommand("download_model", { id }).catch(() => {});
  };
  const cancel = (id: string): Promise<unknown> => bridge.callCommand("cancel_download", { id });
  const store = liveStore<ModelListSnapshot>({ models: [], progress: {}, failures: {}, download, cancel }, () => {
    let live = true;
    const reload = () =>
      fetchOnce<ModelEntry[]>(bridge, "list_models", log, (models) => {
        // Anything but a list keeps the last one, as a failed fetch does.
        if (live && Array.isArray(models)) change({ models });
      });
    reload();
    const stop = bridge.subscribe("quorvane://model-progress", (payload) => {
      if (!live) return;
      const p = payload as ModelProgress;
      const { progress, failures } = store.getSnapshot();
      change({ progress: { ...progress, [p.id]: p } });
      if (p.state === "error") change({ failures: { ...failures, [p.id]: (failures[p.id] ?? 0) + 1 } });
      if (p.state === "done" || p.state === "cancelled") reload();
    });
    return () => {
      live = false;
      stop();
    };
  });
  return store;
}
