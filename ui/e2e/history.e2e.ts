// The History page in a real page behind the stand-in shell: the keep menu,
// items by day, search, the clear confirmation, copy and expansion, and a
// history of 100 000 entries. The stand-in answers list_history from `stored`
// as the program does, a page of the found entries at a time.
import { describe, expect, it } from "vitest";
import {
  DIST_DIR,
  answered,
  callsOf,
  drawn,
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

let stored: HistoryEntry[] = [];

function listHistory(args: Record<string, unknown>) {
  const needle = String(args.query).trim().toLowerCase();
  const found = needle === "" ? stored : stored.filter((e) => e.text.toLowerCase().includes(needle));
  const offset = Number(args.offset);
  const entries = found.slice(offset, offset + Number(args.limit));
  return { ok: { total: stored.length, matched: found.length, entries } };
}

async function open(list: HistoryEntry[], keep: number | null = 20, hold: string[] = []) {
  stored = list;
  p.answer("list_history", listHistory);
  await p.page.clock.setFixedTime(NOW);
  await loadSettingsWindow(p, {
    query: { page: "history" },
    hold,
    replies: { get_settings: { ok: { ...SETTINGS, history_keep: keep } } },
  });
  await p.page.waitForSelector(".vx-row");
}

// The program's word that the history changed, with what it holds now.
async function changed(list: HistoryEntry[]) {
  stored = list;
  await p.emit("quorvane://history", { total: list.length });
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
      entry("unsure", 30, { maybe_undelivered: true }),
    ]);
    const meta = async (id: string) => item(id).locator(".history-meta span").allTextContents();
    expect(await meta("now")).toEqual(["Today 12:05 AM", "1 word", "VS Code"]);
    // 23:50 yesterday seen at 00:10.
    expect(await meta("late")).toEqual(["Yesterday 11:50 PM", "3 words", "Not all typed"]);
    expect(await meta("mon")).toEqual(["Mon, Jan 12, 12:10 AM", "0 words", "Rewritten in your style"]);
    expect(await meta("old")).toEqual(["Mon, Jun 2, 2025, 9:41 AM", "12 words"]);
    expect(await meta("unsure")).toEqual(["Yesterday 11:40 PM", "3 words", "May not all be typed"]);
    expect(await texts(".history-count")).toEqual(["5"]);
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
    await changed([entry("new", 0), entry("short", 1), entry("spoken", 3, { spoken: "as I said it" })]);
    await item("new").waitFor();
    expect(await item("spoken").locator(".history-more").textContent()).toBe("Show less");
  });

  it("puts a new dictation on top when the history changed", async () => {
    await open([entry("a", 1), entry("b", 2)], 2);
    await item("b").waitFor();
    await changed([entry("new", 0), entry("a", 1)]);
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
    await changed([entry("a", 1)]);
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
  ])("asks for %j and shows what the program found, newest first", async (query, expected) => {
    await open(list);
    await p.page.getByLabel("Search past dictations").fill(query);
    await expect.poll(() => texts(".history-text")).toEqual(expected);
  });

  it("asks once typing pauses, not at every key", async () => {
    // The page's clock stands still while the keys come, however slowly a
    // busy machine types them, and then moves on past the pause.
    await withOwnPage(async (c) => {
      stored = list;
      c.answer("list_history", listHistory);
      await c.page.clock.install({ time: NOW });
      await loadSettingsWindow(c, {
        query: { page: "history" },
        replies: { get_settings: { ok: { ...SETTINGS, history_keep: 20 } } },
      });
      await c.page.waitForSelector(".vx-row");
      await c.page.clock.pauseAt(NOW + 60_000);
      await c.page.getByLabel("Search past dictations").pressSequentially("hello", { delay: 20 });
      await c.page.clock.runFor(1000);
      await c.page.clock.resume();
      await expect
        .poll(() => c.page.locator(".history-text").allTextContents())
        .toEqual(["say hello to Sam", "Hello again"]);
      const queries = callsOf(await c.calls(), "list_history").map((call) => call.args.query);
      expect(queries).toEqual(["", "hello"]);
    }, BERLIN);
  });

  it("says what found nothing, trimmed as typed, and still counts every entry", async () => {
    await open(list);
    await p.page.getByLabel("Search past dictations").fill("  Zebra ");
    await expect.poll(() => texts(".history-empty p")).toEqual(["Nothing matches “Zebra”."]);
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
    await changed([]);
    await p.page.getByText("No dictations yet").waitFor();
  });

  it("drops the confirmation when the entries vanish", async () => {
    await open([entry("a", 1)]);
    await p.page.getByRole("button", { name: "Clear all" }).click();
    expect(await p.page.locator(".history-confirm .notice-body").textContent()).toBe(
      "Delete all 1 past dictation? This cannot be undone.",
    );
    await changed([]);
    await p.page.getByText("No dictations yet").waitFor();
    await changed([entry("b", 1)]);
    await item("b").waitFor();
    expect(await p.page.locator(".history-confirm").count()).toBe(0);
  });
});

describe("copy", () => {
  it("notes a copy for 1500 ms and leaves the button alone when the write fails", async () => {
    await withOwnPage(async (c) => {
      await c.page.clock.install({ time: NOW });
      stored = [entry("a", 1), entry("b", 2)];
      c.answer("list_history", listHistory);
      await loadSettingsWindow(c, { query: { page: "history" }, replies: { get_settings: { ok: SETTINGS } } });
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

describe("a long history", () => {
  const COUNT = 100_000;
  const many = () =>
    Array.from({ length: COUNT }, (_, i) =>
      i === COUNT - 1
        ? entry("last", 60 * 24 * 30, {
            undelivered: true,
            text: `text of last\n${Array.from({ length: 8 }, (_, l) => `line ${l} of the oldest dictation`).join("\n")}`,
          })
        : // Taller in the middle: blocks there are drawn at other heights than the guess.
          entry(`e${i}`, i, i >= 40_000 && i < 60_000 ? { text: `text of e${i}\nand a second line` } : {}),
    );
  const content = () => p.page.locator(".settings-content");

  it("draws only what is near the screen, and reaches the oldest entry", async () => {
    await open(many(), null);
    await item("e0").waitFor();
    expect(await texts(".history-count")).toEqual([String(COUNT)]);
    expect(await p.page.locator(".history-item").count()).toBeLessThan(300);
    const asked = callsOf(await p.calls(), "list_history").map((c) => c.args.limit as number);
    expect(asked.reduce((a, b) => a + b, 0)).toBeLessThan(300);

    // To the end: blocks drawn there replace their guessed height, so the
    // end moves until they are all drawn.
    await expect
      .poll(async () => {
        await content().evaluate((el) => el.scrollTo(0, el.scrollHeight));
        return item("last").isVisible();
      })
      .toBe(true);
    expect(await p.page.locator(".history-item").count()).toBeLessThan(300);
    expect(await item("last").locator(".history-meta span").allTextContents()).toContain("Not all typed");
    await item("last").getByRole("button", { name: "Show more" }).click();
    expect(await item("last").locator(".history-more").textContent()).toBe("Show less");
    await item("last").getByRole("button", { name: "Delete" }).click();
    await waitForCall(p, "delete_history_item");
    expect(callsOf(await p.calls(), "delete_history_item").map((c) => c.args)).toEqual([{ id: "last" }]);
  });

  it("keeps what is on screen in place while blocks above it are drawn", async () => {
    await open(many(), null);
    await item("e0").waitFor();
    // The first entry on screen, after a scroll of `by` pixels.
    const firstShown = (by: number) =>
      content().evaluate((el, dy) => {
        el.scrollBy(0, dy);
        const top = el.getBoundingClientRect().top;
        const shown = [...el.querySelectorAll(".history-item")].find((e) => e.getBoundingClientRect().bottom > top + 100);
        return { text: shown?.querySelector(".history-text")?.textContent, y: shown?.getBoundingClientRect().top };
      }, by);
    // Once the blocks asked for have come and been drawn.
    const settled = async () => {
      let last = await firstShown(0);
      for (;;) {
        await answered(p);
        await drawn(p);
        const now = await firstShown(0);
        if (now.text !== undefined && now.text === last.text && now.y === last.y) return now;
        last = now;
      }
    };
    await content().evaluate((el) => el.scrollTo(0, el.scrollHeight / 2));
    expect((await settled()).text).toContain("and a second line");
    // Up to near the top of the block on screen: the one above, never drawn,
    // comes in at its real height, which the guess from the first one was not.
    const before = await firstShown(-3500);
    expect(before.text).toContain("and a second line");
    expect(await settled()).toEqual(before);
  });
});
