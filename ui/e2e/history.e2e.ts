// The History page in a real page behind the stand-in shell: the keep menu,
// items by day, search, the clear confirmation, copy and expansion.
import { describe, expect, it } from "vitest";
import {
  DIST_DIR,
  callsOf,
  loadSettingsWindow,
  pageForFile,
  waitForCall,
  withOwnPage,
} from "./support";
import type { HistoryEntry } from "../shared/records";
import { SETTINGS } from "../testing/records";

const BERLIN = { locale: "en-US", timezoneId: "Europe/Berlin" };
const p = pageForFile(DIST_DIR, BERLIN);

// 00:10 local time (Berlin, UTC+1 in January) on Thursday 15 January 2026.
const NOW = Date.parse("2026-01-14T23:10:00Z");
const MIN = 60_000;

function entry(id: string, minutesAgo: number, fields: Partial<HistoryEntry> = {}): HistoryEntry {
  return {
    id,
    started_at_ms: NOW - minutesAgo * MIN,
    duration_ms: 4000,
    text: `text of ${id}`,
    words: 3,
    target_client: null,
    undelivered: false,
    ...fields,
  };
}

async function open(list: HistoryEntry[], keep: number | null = 20, hold: string[] = []) {
  await p.page.clock.setFixedTime(NOW);
  await loadSettingsWindow(p, {
    query: { page: "history" },
    hold,
    replies: { get_settings: { ok: { ...SETTINGS, history_keep: keep } }, list_history: { ok: list } },
  });
  await p.page.waitForSelector(".vx-row");
}

const texts = (sel: string) => p.page.locator(sel).allTextContents();
const item = (id: string) => p.page.locator(".history-item", { hasText: `text of ${id}` });

describe("keep menu", () => {
  it("shows an empty history without count, search or Clear all", async () => {
    await open([]);
    expect(await texts(".vx-group-title")).toEqual(["Past dictations "]);
    expect(await p.page.locator(".history-count, .history-search").count()).toBe(0);
    expect(await p.page.getByRole("button", { name: "Clear all" }).count()).toBe(0);
    expect(await texts(".history-empty p")).toEqual([
      "No dictations yet",
      "What you dictate shows up here, so you can copy it again later.",
    ]);
    expect(await texts(".vx-row-sub")).toEqual([
      "The last 20 are saved on this computer, readable only by you. Older ones are deleted.",
    ]);
  });

  it("sends each choice as history_keep and changes the sub text at once", async () => {
    await open([entry("a", 1)]);
    const choose = async (label: string) => {
      await p.page.getByRole("button", { name: "Keep past dictations" }).click();
      await p.page.getByRole("option", { name: label }).click();
    };
    await choose("Forever");
    expect(await texts(".vx-row-sub")).toEqual(["Every dictation is saved on this computer, readable only by you."]);
    await choose("Off");
    expect(await texts(".vx-row-sub")).toEqual([
      "Nothing is saved. The tray can still paste or copy your last dictation until Quorvane quits.",
    ]);
    expect(await texts(".history-empty p")).toEqual([
      "History is off",
      "Pick how many dictations to keep above to start saving them again.",
    ]);
    expect(await p.page.locator(".history-item").count()).toBe(0);
    await choose("Last 50");
    await p.page.waitForSelector(".history-item");
    const sent = callsOf(await p.calls(), "set_settings").map((c) => (c.args.settings as typeof SETTINGS).history_keep);
    expect(sent).toEqual([null, 0, 50]);
  });

  it("shows a keep value that is no option as its number", async () => {
    await open([], 30);
    expect(await p.page.getByRole("button", { name: "Keep past dictations" }).textContent()).toBe("30");
  });

  it("shows only the keep row until the list arrives", async () => {
    await open([], 20, ["list_history"]);
    await waitForCall(p, "list_history");
    expect(await p.page.locator(".settings-page .vx-group").count()).toBe(1);
    await p.release("list_history");
    await p.page.waitForSelector(".history-empty");
  });
});

describe("items", () => {
  it("heads each item with its day, words, program and marks", async () => {
    const lastYear = Date.parse("2025-06-02T07:41:00Z") ; // Mon, Jun 2 2025, 9:41 AM in Berlin
    await open([
      entry("now", 5, { words: 1, target_client: "gtk3-im:code" }),
      entry("late", 20, { target_client: "gnome-shell", undelivered: true }),
      entry("mon", 3 * 24 * 60, { words: 0, spoken: "what was said" }),
      entry("old", (NOW - lastYear) / MIN, { words: 12 }),
    ]);
    const meta = async (id: string) => item(id).locator(".history-meta span").allTextContents();
    expect(await meta("now")).toEqual(["Today 12:05 AM", "1 word", "VS Code"]);
    // 23:50 yesterday seen at 00:10.
    expect(await meta("late")).toEqual(["Yesterday 11:50 PM", "3 words", "Not all typed"]);
    expect(await meta("mon")).toEqual(["Mon, Jan 12, 12:10 AM", "0 words", "Rewritten in your style"]);
    expect(await meta("old")).toEqual(["Mon, Jun 2, 2025, 9:41 AM", "12 words"]);
    expect(await texts(".history-count")).toEqual(["4"]);
  });

  it("offers Show more for long or rewritten texts and shows what was said", async () => {
    const long = Array.from({ length: 12 }, (_, i) => `line ${i} of a dictation that goes on`).join("\n");
    await open([entry("short", 1), entry("long", 2, { text: `text of long\n${long}` }), entry("spoken", 3, { spoken: "as I said it" })]);
    await item("long").getByRole("button", { name: "Show more" }).waitFor();
    expect(await item("short").locator(".history-more").count()).toBe(0);
    const more = item("spoken").locator(".history-more");
    expect(await more.getAttribute("aria-expanded")).toBe("false");
    await more.click();
    expect(await more.textContent()).toBe("Show less");
    expect(await more.getAttribute("aria-expanded")).toBe("true");
    expect(await item("spoken").locator(".history-spoken").textContent()).toBe("As said: as I said it");
    expect(await item("spoken").locator(".history-text").first().getAttribute("class")).toBe("history-text");
    // A new list keeps the state of the items still in it.
    await p.emit("quorvane://history", [entry("new", 0), entry("short", 1), entry("spoken", 3, { spoken: "as I said it" })]);
    await item("new").waitFor();
    expect(await item("spoken").locator(".history-more").textContent()).toBe("Show less");
  });

  it("puts a new dictation on top from its own event, within the limit", async () => {
    await open([entry("a", 1), entry("b", 2)], 2);
    await item("b").waitFor();
    await p.emit("quorvane://history-added", { entry: entry("new", 0), keep: 2 });
    await item("new").waitFor();
    const shown = await p.page.locator(".history-item .history-text").allTextContents();
    expect(shown).toEqual(["text of new", "text of a"]);
  });

  it("deletes an item by id at once and waits for the event to drop it", async () => {
    await open([entry("a", 1), entry("b", 2)]);
    await item("b").getByRole("button", { name: "Delete" }).click();
    await waitForCall(p, "delete_history_item");
    expect(callsOf(await p.calls(), "delete_history_item").map((c) => c.args)).toEqual([{ id: "b" }]);
    expect(await p.page.locator(".history-item").count()).toBe(2);
    await p.emit("quorvane://history", [entry("a", 1)]);
    await p.page.waitForFunction(() => document.querySelectorAll(".history-item").length === 1);
  });
});

describe("search", () => {
  const list = [
    entry("a", 1, { text: "say hello to Sam" }),
    entry("b", 2, { text: "nothing here", spoken: "hello in the spoken text only" }),
    entry("c", 3, { text: "Hello again" }),
  ];

  it.each([
    ["  HELLO ", ["say hello to Sam", "Hello again"]],
    ["sam", ["say hello to Sam"]],
    ["", ["say hello to Sam", "nothing here", "Hello again"]],
  ])("matches %j against the text only, newest first", async (query, expected) => {
    await open(list);
    await p.page.getByLabel("Search past dictations").fill(query);
    expect(await texts(".history-text")).toEqual(expected);
  });

  it("says what found nothing, trimmed as typed, and still counts every entry", async () => {
    await open(list);
    await p.page.getByLabel("Search past dictations").fill("  Zebra ");
    expect(await texts(".history-empty p")).toEqual(["Nothing matches “Zebra”."]);
    expect(await texts(".history-count")).toEqual(["3"]);
  });
});

describe("clear all", () => {
  it("asks first, keeps asking while searching, and goes away with the list", async () => {
    await open([entry("a", 1), entry("b", 2)]);
    await p.page.getByRole("button", { name: "Clear all" }).click();
    expect(await p.page.locator(".history-confirm .notice-body").textContent()).toBe(
      "Delete all 2 past dictations? This cannot be undone.",
    );
    await p.page.getByLabel("Search past dictations").fill("of");
    expect(await p.page.locator(".history-confirm").count()).toBe(1);
    await p.page.getByRole("button", { name: "Cancel" }).click();
    expect(await p.page.locator(".history-confirm").count()).toBe(0);
    expect(callsOf(await p.calls(), "clear_history")).toEqual([]);

    await p.page.getByRole("button", { name: "Clear all" }).click();
    await p.page.getByRole("button", { name: "Delete all" }).click();
    expect(await p.page.locator(".history-confirm").count()).toBe(0);
    await waitForCall(p, "clear_history");
    expect(await p.page.locator(".history-item").count()).toBe(2);
    await p.emit("quorvane://history", []);
    await p.page.getByText("No dictations yet").waitFor();
  });

  it("drops the confirmation when the entries vanish", async () => {
    await open([entry("a", 1)]);
    await p.page.getByRole("button", { name: "Clear all" }).click();
    expect(await p.page.locator(".history-confirm .notice-body").textContent()).toBe(
      "Delete all 1 past dictation? This cannot be undone.",
    );
    await p.emit("quorvane://history", []);
    await p.page.getByText("No dictations yet").waitFor();
    await p.emit("quorvane://history", [entry("b", 1)]);
    await item("b").waitFor();
    expect(await p.page.locator(".history-confirm").count()).toBe(0);
  });
});

describe("copy", () => {
  it("notes a copy for 1500 ms and leaves the button alone when the write fails", async () => {
    await withOwnPage(async (c) => {
      await c.page.clock.install({ time: NOW });
      await loadSettingsWindow(c, {
        query: { page: "history" },
        replies: { get_settings: { ok: SETTINGS }, list_history: { ok: [entry("a", 1), entry("b", 2)] } },
      });
      await c.page.waitForSelector(".history-item");
      // From here on time moves only when the test says so.
      await c.page.clock.pauseAt(NOW + 60_000);
      await c.page.evaluate(() => {
        const w = window as unknown as { __copied: string[] };
        w.__copied = [];
        Object.defineProperty(navigator.clipboard, "writeText", {
          value: async (text: string) => {
            if (text === "text of b") throw new Error("denied");
            w.__copied.push(text);
          },
        });
      });
      const button = (id: string) => c.page.locator(".history-item", { hasText: `text of ${id}` }).locator("button").first();
      await button("a").click();
      await c.page.getByRole("button", { name: "Copied" }).waitFor();
      expect(await c.page.evaluate(() => (window as unknown as { __copied: string[] }).__copied)).toEqual(["text of a"]);
      await c.page.clock.runFor(1400);
      expect(await button("a").textContent()).toBe("Copied");
      await c.page.clock.runFor(150);
      await c.page.waitForFunction(() => !document.body.textContent?.includes("Copied"));
      await button("b").click();
      await c.page.clock.runFor(100);
      expect(await button("b").textContent()).toBe("Copy");
      expect(c.problems).toEqual([]);
    }, BERLIN);
  });
});
