// What the feeds do, free of React: each start function begins following the
// application and returns the operation that stops it. The hooks in feeds.ts
// hold the values these report.
import type { Bridge, Stop } from "./bridge";
import type { LevelPayload, ModelEntry, ModelProgress, Settings } from "./records";

export type FeedBridge = Pick<Bridge, "callCommand" | "subscribe">;

// Subscribes first and then fetches once; whichever arrives later wins, and
// nothing arrives after stop.
export function startRecordFeed<T>(
  bridge: FeedBridge,
  fetch: () => Promise<T>,
  event: string,
  set: (record: T) => void,
): Stop {
  let live = true;
  const stopEvents = bridge.subscribe(event, (payload) => {
    if (live) set(payload as T);
  });
  fetch().then(
    (record) => {
      if (live) set(record);
    },
    () => {},
  );
  return () => {
    live = false;
    stopEvents();
  };
}

// The settings feed: the local copy follows every record the application
// sends, and every change goes back as the whole merged record.
export class SettingsFeed {
  local: Settings | null = null;

  constructor(
    private readonly bridge: FeedBridge,
    private readonly changed: () => void,
    private readonly log: Pick<Console, "error"> = console,
  ) {}

  start(): Stop {
    return startRecordFeed<Settings>(
      this.bridge,
      () => this.bridge.callCommand<Settings>("get_settings"),
      "quorvane://settings",
      (record) => {
        this.local = record;
        this.changed();
      },
    );
  }

  readonly update = (partial: Partial<Settings>): void => {
    if (this.local === null) return;
    const merged = { ...this.local, ...partial };
    this.local = merged;
    this.changed();
    this.bridge.callCommand("set_settings", { settings: merged }).catch((e) => {
      this.log.error("set_settings", e);
    });
  };
}

export function emptyRing(n: number): number[] {
  return new Array<number>(n).fill(0);
}

export function pushLevel(ring: readonly number[], payload: unknown): number[] {
  const raw = (payload as Partial<LevelPayload> | null)?.level;
  const level = typeof raw === "number" && Number.isFinite(raw) ? raw : 0;
  return [...ring.slice(1), level];
}

export function startLevelRing(bridge: FeedBridge, n: number, set: (ring: number[]) => void): Stop {
  let ring = emptyRing(n);
  let live = true;
  const stop = bridge.subscribe("quorvane://level", (payload) => {
    if (!live) return;
    ring = pushLevel(ring, payload);
    set(ring);
  });
  return () => {
    live = false;
    stop();
  };
}

export function optimisticProgress(id: string): ModelProgress {
  return { id, downloaded_bytes: 0, total_bytes: 1, state: "downloading", error: null };
}

// The model list with the latest progress of each download.
export class ModelListFeed {
  models: ModelEntry[] = [];
  progress: Record<string, ModelProgress> = {};
  private live = false;

  constructor(
    private readonly bridge: FeedBridge,
    private readonly changed: () => void,
  ) {}

  private reload(): void {
    this.bridge.callCommand<ModelEntry[]>("list_models").then(
      (models) => {
        if (!this.live) return;
        this.models = models;
        this.changed();
      },
      () => {},
    );
  }

  start(): Stop {
    this.live = true;
    this.reload();
    const stop = this.bridge.subscribe("quorvane://model-progress", (payload) => {
      if (!this.live) return;
      const p = payload as ModelProgress;
      this.progress = { ...this.progress, [p.id]: p };
      this.changed();
      if (p.state === "done" || p.state === "cancelled") this.reload();
    });
    return () => {
      this.live = false;
      stop();
    };
  }

  readonly download = (id: string): void => {
    this.progress = { ...this.progress, [id]: optimisticProgress(id) };
    this.changed();
    this.bridge.callCommand("download_model", { id }).catch(() => {});
  };

  readonly cancel = (id: string): Promise<unknown> => this.bridge.callCommand("cancel_download", { id });
}
