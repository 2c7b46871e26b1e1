// The feeds in a real page, through the page's own bridge code and the
// stand-in shell: fetch-after-event ordering, whole-record settings updates,
// the level ring and the model list.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  HARNESS_DIR,
  type Harness,
  type TestPage,
  callsOf,
  newTestPage,
  startHarness,
  waitForCall,
  waitForListen,
} from "./support";
import { SETTINGS } from "../testing/records";

let h: Harness;
let p: TestPage;
beforeAll(async () => {
  h = await startHarness(HARNESS_DIR);
  p = await newTestPage(h);
});
afterAll(async () => {
  await h?.close();
});

const MODEL = "parakeet-tdt-0.6b-v2-int8";

const shown = async (id: string) => JSON.parse((await p.page.textContent(`#${id}`)) || "null");
const until = async (id: string, expected: unknown) => {
  await p.page.waitForFunction(
    ([sel, want]) => document.querySelector(sel)?.textContent === want,
    [`#${id}`, JSON.stringify(expected)] as const,
  );
};

describe("record feeds", () => {
  it("lets a fetch result that arrives after an event replace it", async () => {
    await p.load({ query: { view: "feeds" }, hold: ["get_status"], replies: { get_status: { ok: { phase: "idle" } } } });
    await waitForCall(p, "get_status");
    await p.emit("quorvane://state", { phase: "listening" });
    await until("status", { phase: "listening" });
    await p.release("get_status");
    await until("status", { phase: "idle" });
    await p.emit("quorvane://state", { phase: "writing" });
    await until("status", { phase: "writing" });
    // Subscribed before fetching; fetched once.
    const cmds = (await p.calls()).map((c) => c.cmd);
    expect(cmds.indexOf("plugin:event|listen")).toBeLessThan(cmds.indexOf("get_status"));
    expect(callsOf(await p.calls(), "get_status")).toHaveLength(1);
  });

  it("starts the transcript empty and keeps it when the fetch fails", async () => {
    await p.load({ query: { view: "feeds" }, replies: { get_transcript: { err: "no transcript" } } });
    await waitForCall(p, "get_transcript");
    expect(await shown("transcript")).toEqual({ committed: "", tentative: "" });
    await p.emit("quorvane://transcript", { committed: "Hello", tentative: "world" });
    await until("transcript", { committed: "Hello", tentative: "world" });
  });
});

describe("settings feed", () => {
  const sent = async () => callsOf(await p.calls(), "set_settings").map((c) => c.args.settings);

  it("sends nothing for a change made before the first record", async () => {
    await p.load({ query: { view: "feeds" }, hold: ["get_settings"] });
    await waitForCall(p, "get_settings");
    await p.page.click("#mode-hold");
    await p.page.click("[role=switch]");
    expect(await sent()).toEqual([]);
    expect(await shown("settings")).toBeNull();
  });

  it("sends the whole record with every change so far, also for two changes in one handler", async () => {
    await p.load({ query: { view: "feeds" }, replies: { get_settings: { ok: SETTINGS } } });
    await until("settings", SETTINGS);
    await p.page.click("#both");
    await p.page.click("[role=switch]");
    await until("settings", { ...SETTINGS, mode: "hold", overlay_position: "bottom-right", pill_close: false });
    expect(await sent()).toEqual([
      { ...SETTINGS, mode: "hold" },
      { ...SETTINGS, mode: "hold", overlay_position: "bottom-right" },
      { ...SETTINGS, mode: "hold", overlay_position: "bottom-right", pill_close: false },
    ]);
    // The application's record as applied becomes the local copy.
    const applied = { ...SETTINGS, mode: "hold", pill_close: false };
    await p.emit("quorvane://settings", applied);
    await until("settings", applied);
  });

  it("reads a refused change back from the application and writes it to the console", async () => {
    await p.load({
      query: { view: "feeds" },
      replies: { get_settings: { ok: SETTINGS }, set_settings: { err: "rename to /x/settings.json: Permission denied" } },
    });
    await until("settings", SETTINGS);
    await p.page.click("[role=switch]");
    await expect.poll(() => p.problems).toContain("console: set_settings rename to /x/settings.json: Permission denied");
    await expect.poll(async () => callsOf(await p.calls(), "get_settings").length).toBe(2);
    await until("settings", SETTINGS);
  });
});

describe("level ring", () => {
  it("shifts in each level and draws it", async () => {
    await p.load({ query: { view: "feeds" } });
    await until("ring", [0, 0, 0, 0, 0, 0, 0]);
    await waitForListen(p, "quorvane://level");
    await p.emit("quorvane://level", { level: 0.5 });
    await p.emit("quorvane://level", { level: 0.2 });
    await until("ring", [0, 0, 0, 0, 0, 0.5, 0.2]);
    const heights = await p.page.$$eval(".vx-level i", (bars) => bars.map((b) => b.getBoundingClientRect().height));
    expect(heights).toEqual([3, 3, 3, 3, 3, 8, 3]);
    for (const level of [1, 1, 1, 1, 1, 1]) await p.emit("quorvane://level", { level });
    await until("ring", [0.2, 1, 1, 1, 1, 1, 1]);
  });
});

describe("model list", () => {
  const entry = (installed: boolean) => ({
    id: MODEL,
    name: "Parakeet TDT 0.6B v2",
    languages: "English",
    size_bytes: 661190513,
    speed_label: "Fast on CPU",
    recommended: true,
    installed,
    partial_bytes: 0,
    notes: "",
  });
  const progress = (state: string, downloaded = 0) => ({
    id: MODEL,
    downloaded_bytes: downloaded,
    total_bytes: 661190513,
    state,
    error: state === "error" ? "The download was damaged. Try again." : null,
  });
  const listCalls = async () => callsOf(await p.calls(), "list_models").length;

  it("reloads the list after done and cancelled, not after other states", async () => {
    await p.load({ query: { view: "feeds" }, replies: { list_models: { ok: [entry(false)] } } });
    await until("models", [entry(false)]);
    await waitForListen(p, "quorvane://model-progress");
    expect(await listCalls()).toBe(1);
    for (const state of ["downloading", "verifying", "extracting", "error"]) {
      await p.emit("quorvane://model-progress", progress(state, state === "downloading" ? 1000 : 0));
      await until("progress", { [MODEL]: progress(state, state === "downloading" ? 1000 : 0) });
    }
    expect(await listCalls()).toBe(1);
    await p.reply("list_models", { ok: [entry(true)] });
    await p.emit("quorvane://model-progress", progress("done", 661190513));
    await until("models", [entry(true)]);
    expect(await listCalls()).toBe(2);
    await p.emit("quorvane://model-progress", progress("cancelled"));
    await expect.poll(listCalls).toBe(3);
  });

  it("shows a download at once and hands back a failed cancel", async () => {
    await p.load({ query: { view: "feeds" }, replies: { cancel_download: { err: "no connection" } } });
    await waitForCall(p, "list_models");
    await p.page.click("#download");
    await until("progress", { [MODEL]: { id: MODEL, downloaded_bytes: 0, total_bytes: 1, state: "downloading", error: null } });
    expect(callsOf(await p.calls(), "download_model").map((c) => c.args)).toEqual([{ id: MODEL }]);
    await p.page.click("#cancel");
    await p.page.waitForFunction(() => document.querySelector("#cancelled")?.textContent === "failed: no connection");
    expect(callsOf(await p.calls(), "cancel_download").map((c) => c.args)).toEqual([{ id: MODEL }]);
  });
});
