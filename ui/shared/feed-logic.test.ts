import { describe, expect, it, vi } from "vitest";
import { FakeBridge, settle } from "../testing/fake-bridge";
import { SETTINGS } from "../testing/records";
import {
  HISTORY_BLOCK,
  type HistoryStore,
  type Store,
  emptyRing,
  historyStore,
  levelStore,
  modelListStore,
  pushLevel,
  recordStore,
  settingsStore,
  startRecordFeed,
} from "./feed-logic";
import type { HistoryEntry, ModelEntry, ModelProgress } from "./records";

// Reads a store as a view does: the first subscription starts it.
function read<T>(store: Store<T>) {
  const changes = vi.fn();
  const stop = store.subscribe(changes);
  return { changes, stop, get: () => store.getSnapshot() };
}

describe("record feed", () => {
  function start(bridge: FakeBridge) {
    const seen: unknown[] = [];
    const log = { error: vi.fn() };
    const stop = startRecordFeed(
      bridge,
      "get_status",
      "quorvane://state",
      (r) => {
        seen.push(r);
      },
      log,
    );
    return { seen, stop, log };
  }

  it("subscribes before it fetches, and fetches once", () => {
    const bridge = new FakeBridge();
    start(bridge);
    expect(bridge.listeners("quorvane://state")).toBe(1);
    expect(bridge.pending("get_status")).toHaveLength(1);
  });

  it.each([
    { name: "a fetch result after a payload replaces it", order: ["event", "fetch"], last: "fetched" },
    { name: "a payload after the fetch result replaces it", order: ["fetch", "event"], last: "pushed" },
  ])("$name", async ({ order, last }) => {
    const bridge = new FakeBridge();
    const { seen } = start(bridge);
    const fetch = bridge.next("get_status");
    for (const step of order) {
      if (step === "event") bridge.emit("quorvane://state", { phase: "pushed" });
      else fetch.resolve({ phase: "fetched" });
      await settle();
    }
    expect(seen.at(-1)).toEqual({ phase: last });
    expect(seen).toHaveLength(2);
  });

  it("drops what arrives after the view went away", async () => {
    const bridge = new FakeBridge();
    const { seen, stop } = start(bridge);
    stop();
    bridge.next("get_status").resolve({ phase: "idle" });
    bridge.emit("quorvane://state", { phase: "listening" });
    await settle();
    expect(seen).toEqual([]);
    expect(bridge.listeners("quorvane://state")).toBe(0);
  });

  it("keeps its value when the fetch fails, and reports the failure", async () => {
    const bridge = new FakeBridge();
    const { seen, log } = start(bridge);
    bridge.emit("quorvane://state", { phase: "writing" });
    bridge.next("get_status").reject("boom");
    await settle();
    expect(seen).toEqual([{ phase: "writing" }]);
    expect(log.error).toHaveBeenCalledWith("get_status", "boom");
  });

  it("starts with its first reader, stops with its last, and tells each reader", async () => {
    const bridge = new FakeBridge();
    const store = recordStore(bridge, "get_status", "quorvane://state", null);
    expect(bridge.calls).toEqual([]);
    const a = read(store);
    const b = read(store);
    expect(bridge.pending("get_status")).toHaveLength(1);
    bridge.next("get_status").resolve({ phase: "idle" });
    await settle();
    expect(a.get()).toEqual({ phase: "idle" });
    expect([a.changes.mock.calls.length, b.changes.mock.calls.length]).toEqual([1, 1]);
    a.stop();
    expect(bridge.listeners("quorvane://state")).toBe(1);
    b.stop();
    expect(bridge.listeners("quorvane://state")).toBe(0);
    // The same snapshot object until something changes.
    expect(store.getSnapshot()).toBe(store.getSnapshot());
  });
});

describe("history feed", () => {
  const entry = (id: string): HistoryEntry => ({
    id,
    started_at_ms: 0,
    duration_ms: 0,
    text: id,
    words: 1,
    target_client: null,
    undelivered: false,
  });
  // An answer of `matched` entries found among `total`, from the offset asked.
  const answer = (bridge: FakeBridge, matched: number, total = matched, tag = "") => {
    const call = bridge.next("list_history");
    const offset = call.args!.offset as number;
    const count = Math.max(0, Math.min(HISTORY_BLOCK, matched - offset));
    call.resolve({ total, matched, entries: Array.from({ length: count }, (_, i) => entry(`${tag}${offset + i}`)) });
    return call.args;
  };
  const firstIds = (store: HistoryStore) =>
    [...store.getSnapshot().blocks].map(([b, entries]) => [b, entries[0].id] as const);

  it("asks for the blocks drawn only, and lets go of those far from them", async () => {
    const bridge = new FakeBridge();
    const store = historyStore(bridge);
    read(store);
    expect(store.getSnapshot().total).toBeNull();
    expect(answer(bridge, 1000)).toEqual({ query: "", offset: 0, limit: HISTORY_BLOCK });
    await settle();
    expect(store.getSnapshot()).toMatchObject({ total: 1000, matched: 1000, query: "" });
    store.show(10, 11);
    expect(bridge.pending("list_history").map((c) => c.args!.offset)).toEqual([500, 550]);
    answer(bridge, 1000);
    answer(bridge, 1000);
    await settle();
    // Block 0 is more than two blocks away from those drawn.
    expect(firstIds(store)).toEqual([
      [10, "500"],
      [11, "550"],
    ]);
    store.show(10, 11);
    expect(bridge.pending("list_history")).toEqual([]);
    store.show(0, 0);
    expect(bridge.pending("list_history").map((c) => c.args!.offset)).toEqual([0]);
  });

  // A feed of `matched` entries that shows blocks first to last, all answered.
  const showing = async (matched: number, first: number, last: number) => {
    const bridge = new FakeBridge();
    const store = historyStore(bridge);
    read(store);
    answer(bridge, matched);
    await settle();
    store.show(first, last);
    while (bridge.pending("list_history").length > 0) answer(bridge, matched);
    await settle();
    return { bridge, store };
  };

  it("asks again after each change and each search, keeping the old blocks until then", async () => {
    const { bridge, store } = await showing(120, 0, 2);
    bridge.emit("quorvane://history", { total: 121 });
    expect(bridge.pending("list_history")).toHaveLength(3);
    expect(firstIds(store)[0]).toEqual([0, "0"]);
    answer(bridge, 121, 121, "new ");
    await settle();
    expect(firstIds(store)[0]).toEqual([0, "new 0"]);

    // A search that finds 60: its answers alone count, and blocks past its
    // matches go.
    store.search("hello");
    const late = bridge.pending("list_history");
    expect(late.map((c) => c.args!.query)).toEqual(["", "", "hello", "hello", "hello"]);
    bridge.next("list_history").resolve({ total: 121, matched: 121, entries: [entry("stale")] });
    bridge.next("list_history").resolve({ total: 121, matched: 121, entries: [entry("stale")] });
    answer(bridge, 60, 121, "found ");
    await settle();
    expect(store.getSnapshot()).toMatchObject({ total: 121, matched: 60, query: "hello" });
    expect(firstIds(store)).toEqual([
      [0, "found 0"],
      [1, "50"],
    ]);
  });

  it("asks for a new search's first blocks wherever the list was", async () => {
    const { bridge, store } = await showing(1000, 10, 11);
    store.search("hello");
    expect(bridge.pending("list_history").map((c) => [c.args!.query, c.args!.offset])).toEqual([
      ["hello", 0],
      ["hello", 50],
    ]);
  });

  it("forgets the history with its last reader, and follows nothing then", async () => {
    const bridge = new FakeBridge();
    const store = historyStore(bridge);
    const view = read(store);
    answer(bridge, 1);
    await settle();
    view.stop();
    expect(bridge.listeners("quorvane://history")).toBe(0);
    expect(store.getSnapshot().total).toBeNull();
  });
});

describe("settings feed", () => {
  function started() {
    const bridge = new FakeBridge();
    const log = { error: vi.fn() };
    const { get, stop } = read(settingsStore(bridge, log));
    const feed = {
      get local() {
        return get().settings;
      },
      get error() {
        return get().error;
      },
      update: (partial: Parameters<ReturnType<typeof get>["update"]>[0]) => get().update(partial),
    };
    return { bridge, log, feed, stop, get };
  }

  it("sends nothing for a change made before the first record", () => {
    const { bridge, feed } = started();
    feed.update({ mode: "hold" });
    expect(bridge.pending("set_settings")).toEqual([]);
    expect(feed.local).toBeNull();
  });

  it("sends the whole record, with every change so far, at once", async () => {
    const { bridge, feed } = started();
    bridge.next("get_settings").resolve(SETTINGS);
    await settle();
    feed.update({ mode: "hold" });
    feed.update({ pill_close: false });
    const sent = bridge.pending("set_settings").map((c) => c.args);
    expect(sent).toEqual([
      { settings: { ...SETTINGS, mode: "hold" } },
      { settings: { ...SETTINGS, mode: "hold", pill_close: false } },
    ]);
    // Every key, in the record's own order.
    expect(Object.keys(sent[1]!.settings as object)).toEqual(Object.keys(SETTINGS));
    expect(feed.local).toEqual({ ...SETTINGS, mode: "hold", pill_close: false });
  });

  it("merges one level deep only", async () => {
    const { bridge, feed } = started();
    bridge.emit("quorvane://settings", SETTINGS);
    feed.update({ history_keep: null });
    expect(bridge.next("set_settings").args).toEqual({ settings: { ...SETTINGS, history_keep: null } });
  });

  it("takes each record the application sends as the local copy", async () => {
    const { bridge, feed } = started();
    bridge.next("get_settings").resolve(SETTINGS);
    await settle();
    feed.update({ usage_stats: false, install_id: "" });
    const applied = { ...SETTINGS, usage_stats: false, install_id: "", mode: "hold" as const };
    bridge.emit("quorvane://settings", applied);
    expect(feed.local).toEqual(applied);
    // The answer of set_settings itself is not used.
    bridge.next("set_settings").resolve({ ...SETTINGS, mode: "toggle" });
    await settle();
    expect(feed.local).toEqual(applied);
  });

  it("reads a refused change back from the application and holds its error until the next change", async () => {
    const { bridge, feed, log } = started();
    bridge.next("get_settings").resolve(SETTINGS);
    await settle();
    const refusal = "write /home/u/.config/autostart/quorvane.desktop: Permission denied";
    feed.update({ launch_at_login: true });
    expect(feed.local?.launch_at_login).toBe(true);
    bridge.next("set_settings").reject(refusal);
    await settle();
    expect(log.error).toHaveBeenCalledWith("set_settings", refusal);
    expect(feed.error).toBe(refusal);
    bridge.next("get_settings").resolve(SETTINGS);
    await settle();
    expect(feed.local?.launch_at_login).toBe(false);
    feed.update({ mode: "hold" });
    expect(feed.error).toBeNull();
    bridge.next("set_settings").resolve(null);
    await settle();
    expect(bridge.pending("get_settings")).toEqual([]);
  });

  it("lets a waiting caller see the refusal, and reads nothing back once the view is gone", async () => {
    const { bridge, stop, get } = started();
    bridge.next("get_settings").resolve(SETTINGS);
    await settle();
    const applied = get().apply({ write_like_me: true });
    stop();
    bridge.next("set_settings").reject("disk full");
    await expect(applied).rejects.toBe("disk full");
    expect(bridge.pending("get_settings")).toEqual([]);
  });
});

describe("level ring", () => {
  it("keeps the last n levels, oldest first", () => {
    let ring = emptyRing(7);
    for (const level of [0.5, 0.2]) ring = pushLevel(ring, { level });
    expect(ring).toEqual([0, 0, 0, 0, 0, 0.5, 0.2]);
    for (const level of [1, 0.9, 0.8, 0.7, 0.6, 0.4]) ring = pushLevel(ring, { level });
    expect(ring).toEqual([0.2, 1, 0.9, 0.8, 0.7, 0.6, 0.4]);
  });

  it.each([
    [{}, 0],
    [{ level: "0.5" }, 0],
    [{ level: Number.NaN }, 0],
    [null, 0],
  ])("reads a malformed payload %j as silence", (payload, level) => {
    expect(pushLevel([0.3, 0.3], payload)).toEqual([0.3, level]);
  });

  it("follows quorvane://level until stopped, and fetches nothing", () => {
    const bridge = new FakeBridge();
    const { get, changes, stop } = read(levelStore(bridge, 3));
    expect(get()).toEqual([0, 0, 0]);
    bridge.emit("quorvane://level", { level: 0.4 });
    stop();
    bridge.emit("quorvane://level", { level: 0.9 });
    expect(get()).toEqual([0, 0, 0.4]);
    expect(changes).toHaveBeenCalledTimes(1);
    expect(bridge.calls).toEqual([]);
  });
});

describe("model list", () => {
  const entry = (id: string, installed: boolean): ModelEntry => ({
    id,
    name: id,
    languages: "English",
    size_bytes: 661190513,
    speed_label: "Fast on CPU",
    recommended: false,
    installed,
    partial_bytes: 0,
    notes: "",
  });
  const progress = (state: ModelProgress["state"]): ModelProgress => ({
    id: "m1",
    downloaded_bytes: state === "downloading" ? 10 : 0,
    total_bytes: 100,
    state,
    error: state === "error" ? "The download was damaged. Try again." : null,
  });

  async function started() {
    const bridge = new FakeBridge();
    const log = { error: vi.fn() };
    const { get, stop } = read(modelListStore(bridge, log));
    bridge.next("list_models").resolve([entry("m1", false)]);
    await settle();
    const feed = {
      get models() {
        return get().models;
      },
      get progress() {
        return get().progress;
      },
      get failures() {
        return get().failures;
      },
      download: (id: string) => get().download(id),
      cancel: (id: string) => get().cancel(id),
    };
    return { bridge, feed, stop, log };
  }

  it.each([
    ["done", true],
    ["cancelled", true],
    ["error", false],
    ["downloading", false],
    ["verifying", false],
    ["extracting", false],
  ] as const)("a %s payload reloads the list: %s", async (state, reloads) => {
    const { bridge, feed } = await started();
    bridge.emit("quorvane://model-progress", progress(state));
    expect(feed.progress.m1).toEqual(progress(state));
    expect(bridge.pending("list_models")).toHaveLength(reloads ? 1 : 0);
    if (reloads) {
      bridge.next("list_models").resolve([entry("m1", true)]);
      await settle();
      expect(feed.models).toEqual([entry("m1", true)]);
    }
  });

  it("counts the failed downloads of each model, and only those", async () => {
    const { bridge, feed } = await started();
    for (const state of ["downloading", "error", "downloading", "error", "cancelled", "done"] as const) {
      bridge.emit("quorvane://model-progress", progress(state));
    }
    bridge.emit("quorvane://model-progress", { ...progress("error"), id: "m2" });
    expect(feed.failures).toEqual({ m1: 2, m2: 1 });
  });

  it("shows a download at once, before any progress arrives", async () => {
    const { bridge, feed } = await started();
    feed.download("m1");
    expect(feed.progress.m1).toEqual({ id: "m1", downloaded_bytes: 0, total_bytes: 1, state: "downloading", error: null });
    const call = bridge.next("download_model");
    expect(call.args).toEqual({ id: "m1" });
    // A refused start leaves the optimistic record until a payload replaces it.
    call.reject("unknown model m1");
    await settle();
    expect(feed.progress.m1?.state).toBe("downloading");
    bridge.emit("quorvane://model-progress", progress("error"));
    expect(feed.progress.m1?.state).toBe("error");
  });

  it("hands the failure of a cancel to its caller", async () => {
    const { bridge, feed } = await started();
    const result = feed.cancel("m1");
    const call = bridge.next("cancel_download");
    expect(call.args).toEqual({ id: "m1" });
    call.reject("no connection");
    await expect(result).rejects.toBe("no connection");
  });

  it("keeps the list when a reload fails, and stops with its view", async () => {
    const { bridge, feed, stop, log } = await started();
    bridge.emit("quorvane://model-progress", progress("done"));
    bridge.next("list_models").reject("boom");
    await settle();
    expect(feed.models).toEqual([entry("m1", false)]);
    expect(log.error).toHaveBeenCalledWith("list_models", "boom");
    // An answer that is not a list counts as a failure too.
    bridge.emit("quorvane://model-progress", progress("done"));
    bridge.next("list_models").resolve(null);
    await settle();
    expect(feed.models).toEqual([entry("m1", false)]);
    bridge.emit("quorvane://model-progress", progress("cancelled"));
    stop();
    bridge.next("list_models").resolve([]);
    bridge.emit("quorvane://model-progress", progress("downloading"));
    await settle();
    expect(feed.models).toEqual([entry("m1", false)]);
    expect(feed.progress.m1?.state).toBe("cancelled");
  });
});
