// What the feeds do, free of React: each feed is an external store that starts
// following the application when its first reader subscribes and stops when
// the last one leaves. feeds.ts hands them to useSyncExternalStore.
import type { Bridge, Stop } from "./bridge";
import type { HistoryAdded, HistoryEntry, LevelPayload, ModelEntry, ModelProgress, Settings } from "./records";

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

// The list, newest first, with a new entry on top (in place of one with its
// id) and cut to the limit.
export function addToHistory(list: HistoryEntry[], added: HistoryAdded): HistoryEntry[] {
  const next = [added.entry, ...list.filter((e) => e.id !== added.entry.id)];
  return added.keep === null ? next : next.slice(0, added.keep);
}

// The history, newest first. The whole list comes from `list_history` and
// from "quorvane://history" (after a clear, a deletion or a new limit); each
// new dictation comes alone in "quorvane://history-added", so a long history
// is not sent again for one entry. An entry that comes before the list is
// added to it once it is there.
export function historyStore(bridge: FeedBridge, log: Log = console): Store<HistoryEntry[] | null> {
  const early: HistoryAdded[] = [];
  const store = liveStore<HistoryEntry[] | null>(null, (set) => {
    const stopAdded = bridge.subscribe("quorvane://history-added", (payload) => {
      const added = payload as HistoryAdded;
      const list = store.getSnapshot();
      if (list === null) early.push(added);
      else set(addToHistory(list, added));
    });
    const stopList = startRecordFeed<HistoryEntry[]>(
      bridge,
      "list_history",
      "quorvane://history",
      (list) => set(early.splice(0).reduce(addToHistory, list)),
      log,
    );
    return () => {
      stopAdded();
      stopList();
      early.length = 0;
      set(null);
    };
  });
  return store;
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
