// The overlay surface of the built page behind the stand-in shell: the pill's
// views by status, the word window, the rectangle and width reports, leaving,
// placement, and what each button sends.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Status, Transcript } from "../shared/records";
import { SETTINGS, STATUS } from "../testing/records";
import {
  DIST_DIR,
  type LoadOptions,
  SCREENSHOT_DIR,
  type TestPage,
  callsOf,
  drawn,
  pageForFile,
  pausePageClock,
  waitForListen,
  withOwnPage,
} from "./support";

const p = pageForFile(DIST_DIR);

const EMPTY: Transcript = { committed: "", tentative: "" };
const WORDS: Transcript = { committed: "meet me at", tentative: "the station" };

async function overlay(options: LoadOptions = {}, settings = SETTINGS, c: TestPage = p) {
  await c.load({ label: "overlay", replies: { get_settings: { ok: settings }, get_status: { ok: STATUS } }, ...options });
  await c.page.waitForSelector(".overlay-root", { state: "attached" });
  for (const e of ["quorvane://state", "quorvane://transcript", "quorvane://level", "quorvane://settings"]) {
    await waitForListen(c, e);
  }
}

async function show(status: Partial<Status>, transcript: Transcript = EMPTY, c: TestPage = p) {
  await c.emit("quorvane://transcript", transcript);
  await c.emit("quorvane://state", { ...STATUS, ...status });
}

// What the pill shows, read from the page.
const view = () =>
  p.page.evaluate(() => {
    const pill = document.querySelector(".pill");
    if (!pill) return null;
    const left = pill.querySelector(".pill-left")!;
    const svg = left.querySelector("svg")?.firstElementChild;
    const glyphs: Record<string, string> = {
      "M8 1.75 L14.75 13.75 H1.25 Z": "error",
      "M2.5 8.5 L6.25 12 L13.5 4.25": "done",
    };
    let indicator = "none";
    if (left.querySelector(".vx-caret.is-blink")) indicator = "caret";
    else if (svg) indicator = svg.tagName === "rect" ? "copy" : (glyphs[svg.getAttribute("d") ?? ""] ?? "glyph?");
    else if (left.classList.contains("is-muted")) indicator = "muted";
    else if (left.querySelector(".vx-level")) {
      const heights = [...left.querySelectorAll(".vx-level i")].map((i) => (i as HTMLElement).style.height);
      indicator = heights.every((x) => x === "3px") ? "flat" : "bars";
    }
    const main = pill.querySelector(".pill-row:not(.pill-held)")!;
    const label = main.querySelector(".pill-label");
    const words = main.querySelector(".pill-words");
    const caret = main.querySelector(".pill-label .vx-caret, .pill-words .vx-caret");
    const buttons = (row: Element) =>
      [...row.querySelectorAll("button")]
        .filter((b) => !b.classList.contains("pill-close"))
        .map((b) => (b.classList.contains("vx-pill-btn--primary") ? `[${b.textContent}]` : b.textContent));
    const held = pill.querySelector(".pill-held")!;
    return {
      indicator,
      text: label ? label.textContent : words ? `words: ${words.textContent}` : null,
      caret: caret ? (caret.classList.contains("is-blink") ? "blink" : "steady") : "none",
      status: main.querySelector(".pill-status")?.textContent ?? null,
      reason: main.querySelector(".pill-reason")?.textContent ?? null,
      buttons: buttons(main),
      held: held.getAttribute("aria-hidden") === "false" ? [held.querySelector(".pill-held-label")!.textContent, ...buttons(held)] : null,
      height: (pill as HTMLElement).offsetHeight,
      role: pill.getAttribute("role"),
      close: !!pill.querySelector(".pill-close[aria-label=Close]"),
    };
  });

const firefox = "gtk3-im:firefox";
const paused = { session_active: true, can_put_here: true, pending: "meet me at", pending_words: 3, target_client: firefox };
// "one two three" typed, the rest not: the held row shows what Copy and Put it here take.
const PART_TYPED: Transcript = { committed: "one two three four five", tentative: "" };

describe("pill views", () => {
  it.each([
    ["listening, nothing heard", { phase: "listening" }, EMPTY, { indicator: "bars", text: "Listening", caret: "blink" }],
    ["listening while loading", { phase: "listening", loading: true }, EMPTY, { text: "Loading, keep talking", caret: "none" }],
    ["loading with words", { phase: "listening", loading: true }, WORDS, { text: "words: meet me at the station", caret: "steady" }],
    ["finishing", { phase: "listening", finishing: true }, WORDS, { indicator: "caret", text: "words: meet me at the station", caret: "none" }],
    ["someone else speaking", { phase: "writing", ignored_voice: true }, WORDS, { indicator: "muted" }],
    ["Write like me", { phase: "writing", rewrite: true }, WORDS, { status: "Write like me", buttons: [] }],
    ["rewriting", { phase: "rewriting" }, WORDS, { indicator: "caret", text: "Rewriting", caret: "none", buttons: ["Type as said"] }],
    [
      "focus moved away",
      { phase: "paused-focus", reason: "focus-lost", ...paused },
      WORDS,
      { indicator: "bars", text: "words: meet me at the station", caret: "steady", held: ["Waiting for Firefox", "Put it here", "Copy"], height: 68 },
    ],
    [
      "password field",
      { phase: "no-field", reason: "refused", ...paused },
      WORDS,
      { held: ["Password field", "Copy"], height: 68 },
    ],
    [
      "no field, dictation over",
      { phase: "no-field", reason: "no-field", ...paused, session_active: false },
      WORDS,
      { indicator: "flat", text: "words: meet me at", caret: "none", held: ["No text field", "[Put it here]", "Copy"], height: 68 },
    ],
    [
      "part typed, the rest held",
      { phase: "paused-focus", reason: "focus-lost", ...paused, session_active: false, pending: "four five", pending_words: 2 },
      PART_TYPED,
      { text: "words: four five", held: ["Waiting for Firefox", "[Put it here]", "Copy"], height: 68 },
    ],
    [
      "words that may have been typed",
      { phase: "paused-focus", reason: "maybe-typed", ...paused, session_active: false, pending: "three four", pending_words: 2 },
      PART_TYPED,
      { indicator: "flat", text: "words: three four", held: ["May not have been typed", "[Put it here]", "Copy"], height: 68 },
    ],
    [
      "paused, nothing waiting",
      { phase: "paused-focus", reason: "focus-moved", ...paused, pending_words: 0, target_client: "gnome-shell" },
      WORDS,
      { held: ["Waiting", "Put it here"], height: 68 },
    ],
    [
      "error with words waiting",
      { phase: "error", error: "The microphone stopped.", error_page: "diagnostics", pending_words: 3 },
      WORDS,
      { indicator: "error", text: "The microphone stopped.", buttons: ["Settings"], held: ["", "Copy"], height: 68, role: "alert" },
    ],
    [
      "error without words",
      { phase: "error", error: null, error_page: "microphone" },
      EMPTY,
      { indicator: "error", text: "Something stopped", buttons: ["Allow"], held: null, height: 36, role: "alert" },
    ],
    ["done, not typed", { phase: "done", sink_injects: false }, { committed: "one two three", tentative: "" }, { indicator: "done", text: "3 words, not typed", buttons: ["Copy"] }],
    [
      "done, not typed for want of an input method",
      { phase: "done", sink: "overlay-only (no input method)", sink_typing: "off", sink_injects: false },
      { committed: "one two", tentative: "" },
      { indicator: "done", text: "2 words, not typed", reason: "No input method", buttons: ["Copy"] },
    ],
    ["done, typed", { phase: "done", word_count: 1 }, EMPTY, { indicator: "done", text: "1 word", buttons: [] }],
    ["done, copied", { phase: "done", note: "Last dictation copied" }, EMPTY, { indicator: "copy", text: "Last dictation copied" }],
  ] as const)("%s", async (_name, status, transcript, want) => {
    await overlay({ reducedMotion: "reduce" });
    for (let i = 0; i < 7; i++) await p.emit("quorvane://level", { level: 0.8 });
    await show(status as Partial<Status>, transcript);
    await p.page.waitForSelector(".pill");
    const got = await view();
    const defaults = { status: null, reason: null, role: "status", close: true, height: 36, held: null };
    expect(got).toMatchObject({ ...defaults, ...want });
    expect(p.problems).toEqual([]);
  });

  // The end of onboarding tells a new user what to press: the shortcut must
  // not be cut off, however long.
  it.each(["Ctrl+Alt+Space", "Ctrl+Alt+Shift+Super+Space"])("shows the whole ready note for %s", async (shortcut) => {
    await overlay({ reducedMotion: "reduce", viewport: { width: 480, height: 100 } });
    const note = `Ready. Click into a text field and press ${shortcut}`;
    await show({ phase: "done", note });
    await p.page.waitForSelector(".pill-label");
    await p.page.evaluate(() => document.fonts.ready);
    const shown = await p.page.$eval(".pill-label", (label) => {
      const box = label.getBoundingClientRect();
      const text = label.firstChild!;
      const range = document.createRange();
      range.setStart(text, text.textContent!.length - 1);
      range.setEnd(text, text.textContent!.length);
      const last = range.getBoundingClientRect();
      const row = label.closest(".pill-row")!.getBoundingClientRect();
      return {
        text: label.textContent,
        // The glyph's box is taller than the line: its middle counts.
        lastInside: last.width > 0 && last.right <= box.right + 0.5 && (last.top + last.bottom) / 2 < box.bottom,
        insideRow: box.top >= row.top - 0.5 && box.bottom <= row.bottom + 0.5,
      };
    });
    expect(shown).toEqual({ text: note, lastInside: true, insideRow: true });
    expect((await view())?.height).toBe(36);
  });

  it.each([
    ["off", "No input method"],
    ["starting", "Input method starting"],
  ] as const)("shows the whole not-typed label over its reason for a sink %s", async (sink_typing, reason) => {
    await overlay({ reducedMotion: "reduce", viewport: { width: 480, height: 100 } });
    const committed = Array.from({ length: 12 }, (_, i) => `w${i + 1}`).join(" ");
    await show({ phase: "done", sink_typing, sink_injects: false }, { committed, tentative: "" });
    await p.page.waitForSelector(".pill-reason");
    await p.page.evaluate(() => document.fonts.ready);
    const shown = await p.page.$eval(".pill-row", (row) => {
      const whole = (e: Element) => {
        const box = e.getBoundingClientRect();
        const area = row.getBoundingClientRect();
        return e.scrollWidth <= e.clientWidth && box.top >= area.top - 0.5 && box.bottom <= area.bottom + 0.5;
      };
      const label = row.querySelector(".pill-label")!;
      const why = row.querySelector(".pill-reason")!;
      return { label: label.textContent, labelWhole: whole(label), reason: why.textContent, reasonWhole: whole(why) };
    });
    expect(shown).toEqual({ label: "12 words, not typed", labelWhole: true, reason, reasonWhole: true });
    expect((await view())?.height).toBe(36);
  });

  it("shows the last words of a long dictation, the guess apart", async () => {
    await overlay();
    const committed = Array.from({ length: 30 }, (_, i) => `w${i + 1}`).join(" ");
    await show({ phase: "listening" }, { committed, tentative: "and then we  went home" });
    await p.page.waitForSelector(".pill-words");
    const parts = await p.page.$eval(".pill-words", (w) => ({
      committed: w.querySelector(".vx-committed")!.textContent,
      tentative: w.querySelector(".vx-wet")!.textContent,
      underline: getComputedStyle(w.querySelector(".vx-wet")!).textDecorationStyle,
    }));
    expect(parts).toEqual({ committed: "w22 w23 w24 w25 w26 w27 w28 w29 w30 ", tentative: "and then we went home", underline: "dotted" });
  });

  // Levels come 20 times a second for as long as a dictation runs: each moves
  // the bars and costs no render of the pill, and a render for anything else
  // keeps the ring where the levels left it.
  it("moves the bars at each level without rendering the pill", async () => {
    await withOwnPage(async (c) => {
      // React tells the developer tools' hook of every commit it makes.
      await c.page.addInitScript(() => {
        const w = window as unknown as { __commits: number; __REACT_DEVTOOLS_GLOBAL_HOOK__: unknown };
        w.__commits = 0;
        w.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
          supportsFiber: true,
          inject: () => 1,
          onCommitFiberRoot: () => void w.__commits++,
          onCommitFiberUnmount: () => {},
          onPostCommitFiberRoot: () => {},
        };
      });
      await overlay({}, SETTINGS, c);
      await show({ phase: "listening" }, WORDS, c);
      await c.page.waitForSelector(".pill-left .vx-level");
      await drawn(c);
      const commits = () => c.page.evaluate(() => (window as unknown as { __commits: number }).__commits);
      const bars = () =>
        c.page.$$eval(".pill-left .vx-level i", (is) => is.map((i) => `${(i as HTMLElement).style.height}${i.className ? " off" : ""}`));
      const before = await commits();
      for (const level of [0.2, 0.5, 0.9, 0.4, 0.7, 0.3, 0.02]) await c.emit("quorvane://level", { level });
      const ring = ["3px", "8px", "14px", "6px", "11px", "5px", "3px off"];
      expect(await bars()).toEqual(ring);
      await drawn(c);
      expect(await commits()).toBe(before);

      await c.emit("quorvane://transcript", { committed: "meet me at the", tentative: "station" });
      await c.page.waitForFunction(() => document.querySelector(".vx-wet")?.textContent === "station");
      expect(await commits()).toBeGreaterThan(before);
      expect(await bars()).toEqual(ring);
      await c.emit("quorvane://level", { level: 1 });
      expect(await bars()).toEqual([...ring.slice(1), "16px"]);
    });
  });
});

describe("buttons", () => {
  const sent = async (cmd: string) => callsOf(await p.calls(), cmd).map((c) => c.args);

  it.each([
    ["speech", "Settings", "open_window", { label: "settings", page: "speech" }],
    [null, "Settings", "open_window", { label: "settings" }],
    ["microphone", "Allow", "open_microphone_settings", {}],
  ] as const)("the error view with page %s sends %s", async (page, text, cmd, args) => {
    await overlay();
    await show({ phase: "error", error_page: page });
    await p.page.click(`.pill button:has-text("${text}")`);
    await expect.poll(() => sent(cmd)).toEqual([args]);
  });

  it("sends put_here, copy_text, close_pill and type_as_said, and ignores a failed copy", async () => {
    await overlay({ replies: { get_settings: { ok: SETTINGS }, copy_text: { err: "nothing to copy" } } });
    await show({ phase: "no-field", reason: "no-field", ...paused });
    await p.page.click('.pill button:has-text("Put it here")');
    await p.page.click('.pill button:has-text("Copy")');
    await p.page.click(".pill-close");
    await show({ phase: "rewriting" });
    await p.page.click('.pill button:has-text("Type as said")');
    const cmds = (await p.calls()).map((c) => c.cmd).filter((c) => !c.startsWith("plugin:") && !c.startsWith("get_") && !c.startsWith("overlay_"));
    expect(cmds).toEqual(["put_here", "copy_text", "close_pill", "type_as_said"]);
    expect(await view()).toMatchObject({ text: "Rewriting" });
    expect(p.problems).toEqual([]);
  });
});

describe("reports to the shell", () => {
  const areas = async () => callsOf(await p.calls(), "overlay_hit_area").map((c) => c.args);

  it("sends the page width at once and after each resize, and clears the page background", async () => {
    await overlay();
    await expect.poll(async () => callsOf(await p.calls(), "overlay_viewport").map((c) => c.args)).toEqual([{ width: 800 }]);
    await p.page.setViewportSize({ width: 600, height: 300 });
    await expect.poll(async () => callsOf(await p.calls(), "overlay_viewport").map((c) => c.args)).toEqual([{ width: 800 }, { width: 600 }]);
    const look = await p.page.evaluate(() => ({
      overlay: document.documentElement.classList.contains("is-overlay"),
      html: getComputedStyle(document.documentElement).backgroundColor,
      body: getComputedStyle(document.body).backgroundColor,
    }));
    expect(look).toEqual({ overlay: true, html: "rgba(0, 0, 0, 0)", body: "rgba(0, 0, 0, 0)" });
  });

  it("sends the pill's rectangle only when it changes and is not empty", async () => {
    await overlay({ reducedMotion: "reduce" });
    await show({ phase: "listening" });
    await expect.poll(areas).toEqual([{ x: 210, y: 16, width: 380, height: 36 }]);
    await show({ phase: "writing" }, WORDS);
    await show({ phase: "paused-focus", reason: "focus-lost", ...paused }, WORDS);
    await expect.poll(areas).toEqual([
      { x: 210, y: 16, width: 380, height: 36 },
      { x: 210, y: 16, width: 380, height: 68 },
    ]);
    // Moved without a change of size: the new place goes out too.
    await p.emit("quorvane://settings", { ...SETTINGS, overlay_position: "bottom-right" });
    await expect.poll(async () => (await areas()).at(-1)).toEqual({ x: 400, y: 516, width: 380, height: 68 });
    const count = (await areas()).length;
    // A phase the page does not know: an empty anchor, nothing sent.
    await show({ phase: "thinking" as Status["phase"] });
    await p.page.waitForFunction(() => !document.querySelector(".pill") && !!document.querySelector(".pill-anchor"));
    await drawn(p);
    expect(await areas()).toHaveLength(count);
  });
});

// Waits until the anchor's enter animation has ended.
const entered = () =>
  p.page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => (a as CSSAnimation).animationName === "pill-enter")
        .map((a) => a.finished),
    ),
  );

describe("leaving and placement", () => {
  it("leaves over 200 ms and keeps its anchor when it comes back in time", async () => {
    // On the page's own clock, which moves only when the test says so: a busy
    // machine can neither outlast the 200 ms nor stretch them.
    await withOwnPage(async (c) => {
      await pausePageClock(c);
      await overlay({}, SETTINGS, c);
      await show({ phase: "listening" }, WORDS, c);
      await c.page.waitForSelector(".pill-anchor");
      await c.page.$eval(".pill-anchor", (a) => a.setAttribute("data-mark", "first"));
      const anchor = () =>
        c.page.evaluate(() => {
          const a = document.querySelector(".pill-anchor");
          if (!a) return null;
          const { animationName, animationDuration, animationFillMode } = getComputedStyle(a);
          return { mark: a.getAttribute("data-mark"), animation: `${animationName} ${animationDuration} ${animationFillMode}` };
        });

      await c.emit("quorvane://state", { ...STATUS, phase: "listening", hidden: true });
      await c.page.waitForSelector(".pill-anchor.is-leaving");
      expect(await anchor()).toEqual({ mark: "first", animation: "pill-leave 0.2s forwards" });
      await c.page.clock.runFor(199);
      // Back within the 200 ms: the same anchor, entering again.
      await c.emit("quorvane://state", { ...STATUS, phase: "paused-focus", reason: "focus-lost", ...paused });
      await c.page.waitForSelector(".pill-anchor:not(.is-leaving)");
      expect(await anchor()).toMatchObject({ mark: "first", animation: expect.stringMatching(/^pill-enter /) });

      // Idle: the anchor stays for the 200 ms of its leave, and goes then.
      await c.emit("quorvane://state", { phase: "idle" });
      await c.page.waitForSelector(".pill-anchor.is-leaving");
      await c.page.clock.runFor(199);
      expect(await anchor()).toMatchObject({ mark: "first", animation: "pill-leave 0.2s forwards" });
      await c.page.clock.runFor(1);
      await c.page.waitForSelector(".pill-anchor", { state: "detached" });
      // A new anchor next time.
      await show({ phase: "listening" }, EMPTY, c);
      await c.page.waitForSelector(".pill-anchor");
      expect(await anchor()).toMatchObject({ mark: null });
    });
  });

  it("sits at the bottom right with the held row above the main row", async () => {
    await overlay({ reducedMotion: "reduce" }, { ...SETTINGS, overlay_position: "bottom-right" });
    await show({ phase: "no-field", reason: "no-field", ...paused }, WORDS);
    await p.page.waitForSelector(".overlay-root.is-bottom-right .pill.is-tall");
    await entered();
    const box = await p.page.$eval(".pill", (el) => {
      const r = el.getBoundingClientRect();
      const held = el.querySelector(".pill-held")!.getBoundingClientRect();
      const main = el.querySelector(".pill-row:not(.pill-held)")!.getBoundingClientRect();
      return { right: r.right, bottom: r.bottom, heldAbove: held.top < main.top };
    });
    expect(box).toEqual({ right: 780, bottom: 584, heldAbove: true });
    expect(await p.page.$eval(".overlay-root", (r) => getComputedStyle(r).getPropertyValue("--slide").trim())).toBe("10px");
  });

  it("appears and leaves within a millisecond with reduced motion", async () => {
    await overlay({ reducedMotion: "reduce" });
    await show({ phase: "listening" });
    await p.page.waitForSelector(".pill-anchor");
    expect(await p.page.$eval(".pill-anchor", (a) => getComputedStyle(a).animationDuration)).toBe("0.001s");
    expect(await p.page.$eval(".vx-caret.is-blink", (c) => getComputedStyle(c).animationDuration)).toBe("0s");
  });

  it("renders an empty root before any status and for idle", async () => {
    await overlay({ hold: ["get_status"] });
    expect(await p.page.$$eval(".overlay-root > *", (els) => els.length)).toBe(0);
    await p.release("get_status");
    await show({ phase: "idle" });
    expect(await p.page.$$eval(".overlay-root > *", (els) => els.length)).toBe(0);
  });
});

describe("screenshots", () => {
  it.each(["light", "dark"] as const)("of the pill states in the %s theme", async (colorScheme) => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    const states: [string, Partial<Status>, Transcript][] = [
      ["listening", { phase: "listening" }, WORDS],
      ["paused", { phase: "paused-focus", reason: "focus-lost", ...paused }, WORDS],
      ["error", { phase: "error", error: "The microphone stopped.", pending_words: 2 }, WORDS],
      ["done", { phase: "done", sink_injects: false }, WORDS],
      ["done-no-input-method", { phase: "done", sink: "overlay-only (no input method)", sink_typing: "off", sink_injects: false }, WORDS],
      ["ready", { phase: "done", note: "Ready. Click into a text field and press Ctrl+Alt+Space" }, EMPTY],
    ];
    for (const [name, status, transcript] of states) {
      await overlay({ colorScheme, reducedMotion: "reduce", viewport: { width: 480, height: 100 } });
      for (const level of [0.2, 0.5, 0.9, 0.4, 0.7, 0.3, 0.6]) await p.emit("quorvane://level", { level });
      await show(status, transcript);
      await p.page.waitForSelector(".pill");
      await p.page.evaluate(() => document.fonts.ready);
      await entered();
      await p.page.screenshot({ path: join(SCREENSHOT_DIR, `pill-${name}-${colorScheme}.png`), omitBackground: true });
    }
    expect(p.problems).toEqual([]);
  });
});
