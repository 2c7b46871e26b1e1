// The Speech page's model list and word fixes behind the stand-in shell:
// each card's action and progress through a download's events, which cards a
// click or a key selects, and when the word fixes are sent.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { ModelEntry, ModelProgress, Settings } from "../shared/records";
import { SETTINGS, VOICE } from "../testing/records";
import { DIST_DIR, type Reply, SCREENSHOT_DIR, callsOf, loadSettingsWindow, pageForFile, waitForCall, waitForListen } from "./support";

const p = pageForFile(DIST_DIR);

const model = (id: string, part: Partial<ModelEntry> = {}): ModelEntry => ({
  id,
  name: `Model ${id}`,
  languages: "English",
  size_bytes: 482344960,
  speed_label: "Fast",
  recommended: false,
  installed: false,
  partial_bytes: 0,
  notes: "",
  ...part,
});
// A is in use, B was never fetched, C was fetched in part.
const MODELS = [
  model("a", { installed: true, recommended: true, size_bytes: 487587840 }),
  model("b", { languages: "25 European languages" }),
  model("c", { partial_bytes: 1000 }),
];

async function speech({ settings = {}, replies = {} }: { settings?: Partial<Settings>; replies?: Record<string, Reply> } = {}) {
  await loadSettingsWindow(p, {
    query: { page: "speech" },
    replies: {
      get_settings: { ok: { ...SETTINGS, model_id: "a", ...settings } },
      list_models: { ok: MODELS },
      get_voice: { ok: VOICE },
      has_claude_key: { ok: false },
      ...replies,
    },
  });
  await p.page.waitForSelector(".vx-model");
  await waitForListen(p, "quorvane://model-progress");
}

const card = (id: string) => p.page.locator(".vx-model").filter({ hasText: `Model ${id}` });
// What each card shows, in list order.
const cards = () =>
  p.page.$$eval(".vx-model", (els) =>
    els.map((el) => ({
      selected: el.classList.contains("is-selected") && el.getAttribute("aria-checked") === "true",
      action: el.querySelector(".vx-model-action")?.textContent,
      progress: el.querySelector(".vx-progress-text")?.textContent ?? null,
      bar: el.querySelector(".vx-progress")?.getAttribute("aria-valuenow") ?? null,
      width: (el.querySelector(".vx-progress i") as HTMLElement | null)?.style.width ?? null,
      error: el.querySelector(".model-error")?.textContent ?? null,
    })),
  );
const progress = (id: string, part: Partial<ModelProgress>): ModelProgress => ({
  id,
  downloaded_bytes: 0,
  total_bytes: 482344960,
  state: "downloading",
  error: null,
  ...part,
});
const sentModels = async () => callsOf(await p.calls(), "set_settings").map((c) => (c.args.settings as Settings).model_id);
const A = { selected: true, action: "In use", progress: null, bar: null, width: null, error: null };
const C = { selected: false, action: "Resume", progress: null, bar: null, width: null, error: null };
const idle = (action: string) => ({ selected: false, action, progress: null, bar: null, width: null, error: null });
const busy = (text: string, pct: number) => ({
  selected: false,
  action: "Cancel",
  progress: text,
  bar: String(pct),
  width: `${pct}%`,
  error: null,
});

describe("model cards", () => {
  it("shows each model's name, size and action", async () => {
    await speech();
    expect(await cards()).toEqual([A, idle("Download"), C]);
    expect(await card("a").locator(".vx-model-name").textContent()).toBe("EnglishRecommended");
    expect(await card("a").locator(".vx-model-meta span").allTextContents()).toEqual(["465 MB", "Fast", "Model a"]);
    expect(await card("b").locator(".vx-model-meta b").textContent()).toBe("460 MB");
  });

  it("goes from Download through the download's states to Use, other cards untouched", async () => {
    const installed = MODELS.map((m) => (m.id === "b" ? { ...m, installed: true } : m));
    await speech();
    await card("b").getByRole("button", { name: "Download" }).click();
    // The stored starting record, before any event.
    expect((await cards())[1]).toEqual(busy("0 MB of 0 MB, 0%", 0));
    expect(callsOf(await p.calls(), "download_model").map((c) => c.args)).toEqual([{ id: "b" }]);
    const steps: [Partial<ModelProgress>, ReturnType<typeof busy>][] = [
      [{ downloaded_bytes: 125829120 }, busy("120 MB of 460 MB, 26%", 26)],
      [{ downloaded_bytes: 0, total_bytes: 0 }, busy("0 MB of 0 MB, 0%", 0)],
      [{ state: "verifying", downloaded_bytes: 482344960 }, busy("Checking the file", 100)],
      [{ state: "extracting", downloaded_bytes: 482344960 }, busy("Unpacking", 100)],
    ];
    for (const [part, shown] of steps) {
      await p.emit("quorvane://model-progress", progress("b", part));
      await expect.poll(async () => (await cards())[1]).toEqual(shown);
      expect((await cards())[0]).toEqual(A);
      expect((await cards())[2]).toEqual(C);
    }
    const lists = callsOf(await p.calls(), "list_models").length;
    await p.reply("list_models", { ok: installed });
    await p.emit("quorvane://model-progress", progress("b", { state: "done", downloaded_bytes: 482344960 }));
    await expect.poll(async () => (await cards())[1]).toEqual(idle("Use"));
    expect(callsOf(await p.calls(), "list_models")).toHaveLength(lists + 1);
  });

  it("cancels a download and offers to resume it", async () => {
    await speech();
    await card("b").getByRole("button", { name: "Download" }).click();
    await p.emit("quorvane://model-progress", progress("b", { downloaded_bytes: 1048576 }));
    await card("b").getByRole("button", { name: "Cancel" }).click();
    await waitForCall(p, "cancel_download");
    expect(callsOf(await p.calls(), "cancel_download").map((c) => c.args)).toEqual([{ id: "b" }]);
    await p.reply("list_models", { ok: MODELS.map((m) => (m.id === "b" ? { ...m, partial_bytes: 1048576 } : m)) });
    await p.emit("quorvane://model-progress", progress("b", { state: "cancelled", downloaded_bytes: 1048576 }));
    await expect.poll(async () => (await cards())[1]).toEqual(idle("Resume"));
  });

  it.each([
    { name: "its own text", error: "The download was damaged. Try again.", shown: "The download was damaged. Try again." },
    { name: "a stand-in text", error: null, shown: "Download failed. Try again." },
  ])("shows a failure with $name and retries it", async ({ error, shown }) => {
    await speech();
    await card("c").getByRole("button", { name: "Resume" }).click();
    await p.emit("quorvane://model-progress", progress("c", { state: "error", error }));
    await expect.poll(async () => (await cards())[2]).toEqual({ ...idle("Retry"), error: shown });
    const lists = callsOf(await p.calls(), "list_models").length;
    await card("c").getByRole("button", { name: "Retry" }).click();
    expect((await cards())[2]).toEqual(busy("0 MB of 0 MB, 0%", 0));
    expect(callsOf(await p.calls(), "download_model").map((c) => c.args)).toEqual([{ id: "c" }, { id: "c" }]);
    expect(callsOf(await p.calls(), "list_models")).toHaveLength(lists);
  });
});

describe("choosing a model", () => {
  it("selects an installed model by its button, a click on the card, Space or Enter", async () => {
    const both = [MODELS[0], model("d", { installed: true }), MODELS[1]];
    await speech({ replies: { list_models: { ok: both } } });
    await card("d").getByRole("button", { name: "Use" }).click();
    await expect.poll(sentModels).toEqual(["d"]);
    expect(await card("d").locator(".vx-model-action").textContent()).toBe("In use");
    await card("a").locator(".vx-model-meta").click();
    await card("d").focus();
    await p.page.keyboard.press("Enter");
    await card("a").focus();
    await p.page.keyboard.press(" ");
    await expect.poll(sentModels).toEqual(["d", "a", "d", "a"]);
  });

  it("never selects a model that is not installed, by click or key", async () => {
    await speech();
    await card("b").locator(".vx-model-name").click();
    await card("b").focus();
    await p.page.keyboard.press(" ");
    await p.page.keyboard.press("Enter");
    await card("c").click();
    expect(await sentModels()).toEqual([]);
    expect((await cards()).map((c) => c.selected)).toEqual([true, false, false]);
  });

  it("shows a chosen model that is not installed as selected with Download", async () => {
    await speech({ settings: { model_id: "b" } });
    expect((await cards()).slice(0, 2)).toEqual([idle("Use"), { ...idle("Download"), selected: true }]);
  });

  it.each([
    { on: false, text: "Models run on this computer. Nothing you say leaves it." },
    { on: true, text: "Models run on this computer. Nothing you say leaves it, except what you dictate with Write like me." },
  ])("describes the models with Write like me $on", async ({ on, text }) => {
    await speech({ settings: { write_like_me: on } });
    expect(await p.page.locator(".vx-group-desc").first().textContent()).toBe(text);
  });
});

describe("word fixes", () => {
  const field = () => p.page.getByLabel("Word fixes");
  const sentFixes = async () =>
    callsOf(await p.calls(), "set_settings").map((c) => (c.args.settings as Settings).word_fixes);

  it("sends a changed text on leaving the field, whole and as typed, and nothing otherwise", async () => {
    await speech();
    expect(await field().inputValue()).toBe(SETTINGS.word_fixes);
    await field().focus();
    await field().blur();
    await field().fill("cloud code => Claude");
    await field().fill(SETTINGS.word_fixes);
    await field().blur();
    expect(await sentFixes()).toEqual([]);
    const typed = "cloud code => Claude Code\n  jason=>JSON \n\n";
    await field().fill(typed);
    expect(await sentFixes()).toEqual([]);
    await field().blur();
    await expect.poll(sentFixes).toEqual([typed]);
  });

  it("replaces the text being edited when the stored fixes change elsewhere", async () => {
    await speech();
    await field().fill("half typed");
    await p.emit("quorvane://settings", { ...SETTINGS, model_id: "a", word_fixes: "git hub => GitHub" });
    await expect.poll(() => field().inputValue()).toBe("git hub => GitHub");
    await field().blur();
    expect(await sentFixes()).toEqual([]);
  });
});

describe("screenshots", () => {
  it.each(["light", "dark"] as const)("of the Speech page in the %s theme", async (colorScheme) => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await loadSettingsWindow(p, {
      query: { page: "speech" },
      colorScheme,
      viewport: { width: 960, height: 1500 },
      replies: {
        get_settings: {
          ok: { ...SETTINGS, model_id: "a", write_like_me: true, write_like_me_style: "Short sentences.\nNo emoji.\nSign off with “Sam”." },
        },
        list_models: { ok: MODELS },
        get_voice: { ok: { ...VOICE, exists: true, recorded_at_ms: 1765000000000 } },
        has_claude_key: { ok: true },
        get_update_status: { ok: { state: "idle" } },
      },
    });
    await p.page.waitForSelector(".write-like-me-list");
    await waitForListen(p, "quorvane://model-progress");
    await p.emit("quorvane://model-progress", progress("b", { downloaded_bytes: 125829120 }));
    await p.emit("quorvane://model-progress", progress("c", { state: "error", error: "The download was damaged. Try again." }));
    await p.page.evaluate(() => document.fonts.ready);
    await p.page.screenshot({ path: join(SCREENSHOT_DIR, `speech-${colorScheme}.png`) });
    expect(p.problems).toEqual([]);
  });
});
