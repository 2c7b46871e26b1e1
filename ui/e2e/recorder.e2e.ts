// The shortcut recorder on the General page of the built settings window:
// key sequences, refusals, the lone-modifier notice, pausing the global
// shortcuts, and the note's fold.
import { describe, expect, it } from "vitest";
import type { Settings } from "../shared/records";
import { SETTINGS } from "../testing/records";
import { DIST_DIR, callsOf, loadSettingsWindow, pageForFile, waitForListen } from "./support";

const p = pageForFile(DIST_DIR);

const BOX = ".vx-recorder";

async function record(settings: Settings = SETTINGS) {
  await loadSettingsWindow(p, { replies: { get_settings: { ok: settings } } });
  await p.page.waitForSelector(BOX);
  await waitForListen(p, "quorvane://settings");
  await p.page.click(`${BOX} button:has-text("Change")`);
  await p.page.waitForSelector(`${BOX}.is-recording`);
}

const saved = async () => callsOf(await p.calls(), "set_settings").map((c) => (c.args.settings as Settings).shortcut);
const pauses = async () => callsOf(await p.calls(), "pause_shortcut").map((c) => c.args.paused);
const state = () =>
  p.page.evaluate(() => {
    const box = document.querySelector(".vx-recorder")!;
    const note = document.querySelector(".recorder-note")!;
    return {
      recording: box.classList.contains("is-recording"),
      caps: [...box.querySelectorAll(".vx-key")].map((k) => k.textContent).join(" "),
      plus: !!box.querySelector(".recorder-plus"),
      hint: box.querySelector(".vx-recorder-hint")?.textContent ?? null,
      message: note.classList.contains("is-open") ? note.textContent : null,
    };
  });

// Holds the modifiers in the order given, presses the key, lets go of all.
async function chord(mods: string[], key: string) {
  for (const m of mods) await p.page.keyboard.down(m);
  await p.page.keyboard.press(key);
  for (const m of [...mods].reverse()) await p.page.keyboard.up(m);
}

const ADD_MODIFIER = "Add Ctrl, Alt or Super, so typing never triggers it.";
const NO_NAME = "This key can't be part of a shortcut. Try a letter, a number, Space or an F key.";
const LONE =
  "Only this reached Quorvane. Hold it and press a key, or, if you did, the desktop already uses that combination.";

describe("recorded shortcuts", () => {
  it.each([
    [["Alt", "Control"], "Space", "Ctrl+Alt+Space"],
    [["Control", "Alt"], "Space", "Ctrl+Alt+Space"],
    [["Meta", "Shift", "Control"], "k", "Ctrl+Shift+Super+K"],
    [["Control"], "Escape", "Ctrl+Escape"],
    [[], "F8", "F8"],
    [["Shift"], "F8", "Shift+F8"],
    [["Alt"], "1", "Alt+1"],
    [["Control"], "Enter", "Ctrl+Enter"],
  ])("%j with %s records %s", async (mods, key, accel) => {
    await record();
    await chord(mods, key);
    await expect.poll(saved).toEqual([accel]);
    expect(await state()).toMatchObject({ recording: false, message: null });
    expect(await pauses()).toEqual([true, false]);
  });

  it("hands on a known conflict and warns once it is saved", async () => {
    await record();
    await chord(["Meta"], "l");
    await expect.poll(saved).toEqual(["Super+L"]);
    await p.emit("quorvane://settings", { ...SETTINGS, shortcut: "Super+L" });
    await p.page.waitForSelector(`${BOX}.is-conflict`);
    expect(await state()).toMatchObject({
      recording: false,
      caps: "Super L",
      message: "GNOME already uses Super+L to lock the screen. Pick another shortcut.",
    });
  });
});

describe("refusals and notices", () => {
  it.each([
    [[], "k", ADD_MODIFIER],
    [[], "Space", ADD_MODIFIER],
    [["Shift"], "k", "Shift alone types capitals. Add Ctrl, Alt or Super."],
    [["Control"], "ArrowUp", NO_NAME],
  ])("%j with %s keeps recording: %s", async (mods, key, message) => {
    await record();
    await chord(mods, key);
    expect(await state()).toMatchObject({ recording: true, message });
    await chord(["Control"], "k");
    await expect.poll(saved).toEqual(["Ctrl+K"]);
  });

  it("cancels on Escape, with Shift too, and on Cancel, handing nothing on", async () => {
    await record();
    await chord(["Shift"], "Escape");
    expect(await state()).toMatchObject({ recording: false, caps: "Ctrl Alt Space" });
    await p.page.click(`${BOX} button:has-text("Change")`);
    await p.page.click(`${BOX} button:has-text("Cancel")`);
    expect(await state()).toMatchObject({ recording: false });
    expect(await saved()).toEqual([]);
    expect(await pauses()).toEqual([true, false, true, false]);
  });

  it("keeps lone modifiers in the box with the notice, until the next press", async () => {
    await record();
    expect(await state()).toMatchObject({ hint: "Press the new shortcut", caps: "" });
    await p.page.keyboard.down("Control");
    await p.page.keyboard.down("Alt");
    expect(await state()).toMatchObject({ caps: "Ctrl Alt", plus: true, message: null });
    await p.page.keyboard.up("Alt");
    expect(await state()).toMatchObject({ caps: "Ctrl", plus: true, message: null });
    await p.page.keyboard.up("Control");
    expect(await state()).toMatchObject({ caps: "Ctrl Alt", plus: false, message: LONE });
    await p.page.keyboard.down("Control");
    expect(await state()).toMatchObject({ caps: "Ctrl", plus: true, message: null });
    await p.page.keyboard.up("Control");
  });

  it("shows no notice when a key was pressed in the hold", async () => {
    await record();
    await chord(["Control"], "ArrowUp");
    expect(await state()).toMatchObject({ caps: "", message: NO_NAME });
  });

  it("shows the notice when the window loses focus while a modifier is held", async () => {
    await record();
    await p.page.keyboard.down("Meta");
    await p.page.evaluate(() => window.dispatchEvent(new FocusEvent("blur")));
    expect(await state()).toMatchObject({ caps: "Super", plus: false, message: LONE });
    await p.page.keyboard.up("Meta");
  });

  it("takes no blur inside the page for the window losing focus", async () => {
    await record();
    await p.page.evaluate(() => {
      const w = window as unknown as { blurs: number };
      w.blurs = 0;
      window.addEventListener("blur", () => w.blurs++, true);
    });
    await p.page.keyboard.down("Control");
    try {
      // The click moves the focus from the Cancel button to the page: the
      // button's blur, while the window keeps the focus.
      await p.page.click(".vx-page-title");
      expect(await p.page.evaluate(() => (window as unknown as { blurs: number }).blurs)).toBeGreaterThan(0);
      expect(await state()).toMatchObject({ recording: true, caps: "Ctrl", plus: true, message: null });
    } finally {
      await p.page.keyboard.up("Control");
    }
    expect(await state()).toMatchObject({ caps: "Ctrl", plus: false, message: LONE });
  });

  it("ignores a key's auto-repeat", async () => {
    await record();
    await chord([], "k");
    await p.page.keyboard.down("Control");
    await p.page.evaluate(() =>
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "k", code: "KeyK", ctrlKey: true, repeat: true, bubbles: true })),
    );
    expect(await state()).toMatchObject({ recording: true, message: null, caps: "Ctrl" });
    await p.page.keyboard.press("k");
    await p.page.keyboard.up("Control");
    await expect.poll(saved).toEqual(["Ctrl+K"]);
  });

  it("takes every key before the page: Tab, Space and Enter neither move the focus nor press", async () => {
    await record();
    const focused = () => p.page.evaluate(() => document.activeElement?.textContent);
    expect(await focused()).toBe("Cancel");
    for (const key of ["Tab", "Space", "Enter"]) await p.page.keyboard.press(key);
    expect(await focused()).toBe("Cancel");
    expect(await state()).toMatchObject({ recording: true, message: ADD_MODIFIER });
  });

  it("folds the note and keeps its text until the fold has ended", async () => {
    await record();
    await chord([], "k");
    await p.page.waitForFunction(() => getComputedStyle(document.querySelector(".recorder-note")!).opacity === "1");
    // The note is read the moment each change lands (an observer runs before
    // the page draws again), so a busy machine cannot end the fold unseen.
    await p.page.evaluate(() => {
      const note = document.querySelector(".recorder-note")!;
      const seen: { class: string; text: string | null; opacity: string }[] = [];
      (window as unknown as { __seen: typeof seen }).__seen = seen;
      new MutationObserver(() =>
        seen.push({ class: note.className, text: note.textContent, opacity: getComputedStyle(note).opacity }),
      ).observe(note, { attributes: true, attributeFilter: ["class"], childList: true, subtree: true });
    });
    await p.page.keyboard.press("Escape");
    await p.page.waitForFunction(() => document.querySelector(".recorder-note")!.textContent === "");
    const seen = await p.page.evaluate(() => (window as unknown as { __seen: unknown[] }).__seen);
    // Folding with its text, then emptied once it is folded.
    expect(seen).toEqual([
      { class: "recorder-note", text: ADD_MODIFIER, opacity: expect.stringMatching(/^(1|0\.\d+)$/) },
      { class: "recorder-note", text: "", opacity: "0" },
    ]);
  });
});

describe("resuming the shortcuts", () => {
  it("resumes when the page is switched away while recording", async () => {
    await record();
    await p.page.click('.vx-nav:has-text("Speech")');
    await expect.poll(pauses).toEqual([true, false]);
  });

  it("resumes when the page is hidden while recording", async () => {
    await record();
    await p.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent("pagehide")));
    await expect.poll(pauses).toEqual([true, false]);
  });
});
