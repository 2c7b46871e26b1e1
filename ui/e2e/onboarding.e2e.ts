// The first-run wizard of the built page behind the stand-in shell: the frame
// of each step, the microphone test and level check, the model step and its
// downloads, typing and the shortcut, the try-out dictation, the embedded
// Write like me wizard and the finish.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { ModelEntry, Settings, ShortcutInfo, Status } from "../shared/records";
import { SETTINGS, SHORTCUT_INFO, STATUS } from "../testing/records";
import {
  type Call,
  DIST_DIR,
  type LoadOptions,
  type Reply,
  SCREENSHOT_DIR,
  callsOf,
  drawn,
  pageForFile,
  pausePageClock,
  waitForCall,
  waitForListen,
  withOwnPage,
} from "./support";

const p = pageForFile(DIST_DIR);

const EN = "parakeet-tdt-0.6b-v2-int8";
const EU = "parakeet-tdt-0.6b-v3-int8";
const SMALL = "small-test-model";

function model(id: string, installed: boolean, fields: Partial<ModelEntry> = {}): ModelEntry {
  return {
    id,
    name: id,
    languages: "English",
    size_bytes: 661190513,
    speed_label: "Fast on CPU",
    recommended: id === EN,
    installed,
    partial_bytes: 0,
    notes: "",
    ...fields,
  };
}

const INSTALLED = [model(EN, true), model(EU, false, { languages: "25 European languages" })];
const MISSING = [model(EN, false), model(EU, false), model(SMALL, false)];

interface Open extends LoadOptions {
  settings?: Settings;
  models?: ModelEntry[];
  status?: Status | null;
  info?: ShortcutInfo | null;
  devices?: string[];
}

async function open(o: Open = {}) {
  const replies: Record<string, Reply> = {
    get_settings: { ok: o.settings ?? SETTINGS },
    list_models: { ok: o.models ?? INSTALLED },
    get_status: o.status === null ? { err: "not yet" } : { ok: o.status ?? STATUS },
    get_shortcut_info: o.info === null ? { err: "not yet" } : { ok: o.info ?? SHORTCUT_INFO },
    list_input_devices: { ok: o.devices ?? [] },
    has_claude_key: { ok: true },
    get_transcript: { ok: { committed: "", tentative: "" } },
    ...o.replies,
  };
  await p.load({ viewport: { width: 480, height: 720 }, ...o, label: "onboarding", replies });
  if (!o.hold?.includes("get_settings")) await p.page.waitForSelector(".vx-onb");
  await waitForListen(p, "quorvane://settings");
}

const sent = async (cmd: string) => callsOf(await p.calls(), cmd).map((c) => c.args);
const savedSettings = async () => (await sent("set_settings")).map((a) => a.settings as Settings);
const commandsAfter = async (n: number, names: string[]) =>
  (await p.calls()).slice(n).filter((c: Call) => names.includes(c.cmd)).map((c) => `${c.cmd} ${JSON.stringify(c.args)}`);
const primary = () => p.page.locator(".onb-foot-right .vx-btn--primary");
const stepLabel = () => p.page.locator(".vx-steps span").textContent();

async function next() {
  const label = await stepLabel();
  await primary().click();
  await p.page.waitForFunction((old) => document.querySelector(".vx-steps span")?.textContent !== old, label);
}

async function toStep(n: number) {
  for (let step = 1; step < n; step++) await next();
}

const frame = () =>
  p.page.evaluate(() => {
    const text = (sel: string) => document.querySelector(sel)?.textContent ?? null;
    return {
      progress: document.querySelector(".vx-steps")?.getAttribute("aria-label"),
      done: document.querySelectorAll(".vx-steps i.is-done").length,
      bars: document.querySelectorAll(".vx-steps i").length,
      title: text(".vx-onb h2"),
      badge: text("h2 .wlm-optional"),
      lead: text(".vx-onb-main > p"),
      left: text(".vx-onb-foot > :first-child"),
      right: [...document.querySelectorAll(".onb-foot-right > *")].map(
        (el) => `${el.textContent}${(el as HTMLButtonElement).disabled ? " (disabled)" : ""}`,
      ),
    };
  });

describe("the frame", () => {
  it("draws the first step's frame before the settings arrive, its content and microphone test after", async () => {
    await open({ hold: ["get_settings"] });
    await waitForCall(p, "list_input_devices");
    expect(await p.page.title()).toBe("Welcome to Quorvane");
    expect(await frame()).toEqual({
      progress: "Step 1 of 5",
      done: 1,
      bars: 5,
      title: "Check your microphone",
      badge: null,
      lead: "Say a few words. The bars should move while you talk.",
      left: "You can change all of this later.",
      right: ["Continue"],
    });
    expect(await p.page.locator(".onb-meter").count()).toBe(0);
    // Continue waits for the settings too.
    await primary().click();
    expect(await stepLabel()).toBe("Step 1 of 5");
    expect(await sent("onboarding_viewport")).toEqual([{ width: 480 }]);
    expect(await sent("mic_test")).toEqual([]);
    await p.release("get_settings");
    await waitForCall(p, "mic_test");
    expect(await sent("mic_test")).toEqual([{ on: true }]);
    expect(await p.page.locator(".onb-meter").count()).toBe(1);
  });

  it("shows each step's progress, title, lead and footer, and Back goes one step back", async () => {
    await open();
    const seen = [await frame()];
    for (let step = 2; step <= 5; step++) {
      await next();
      seen.push(await frame());
    }
    const common = { bars: 5, badge: null, left: "Back", right: ["Continue"] };
    expect(seen).toEqual([
      {
        ...common,
        progress: "Step 1 of 5",
        done: 1,
        title: "Check your microphone",
        lead: "Say a few words. The bars should move while you talk.",
        left: "You can change all of this later.",
      },
      {
        ...common,
        progress: "Step 2 of 5",
        done: 2,
        title: "Choose a speech model",
        lead: "Models run on this computer. Nothing you say leaves it.",
      },
      {
        ...common,
        progress: "Step 3 of 5",
        done: 3,
        title: "Typing and your shortcut",
        lead: "Quorvane writes through your input method, like a keyboard layout does. It never fakes key presses.",
      },
      {
        ...common,
        progress: "Step 4 of 5",
        done: 4,
        title: "Try it",
        lead: "Read a sentence aloud. Words with a dotted underline are still a guess; they settle as you keep talking.",
      },
      {
        ...common,
        progress: "Step 5 of 5",
        done: 5,
        title: "Write like meOptional",
        badge: "Optional",
        lead: "A second shortcut, and Claude rewrites what you said in your own style before it is typed. For emails and messages, not for every dictation.",
        right: ["Skip and finish", "Set it up"],
      },
    ]);
    const before = (await p.calls()).length;
    for (let step = 4; step >= 1; step--) {
      await p.page.click(".vx-onb-foot button:text-is('Back')");
      expect(await stepLabel()).toBe(`Step ${step} of 5`);
    }
    // Back sends nothing but the microphone test that step 1 starts again.
    expect(await commandsAfter(before, ["mic_test", "dictation", "complete_onboarding", "set_settings"])).toEqual([
      'mic_test {"on":true}',
    ]);
    expect(p.problems).toEqual([]);
  });
});

const finding = () =>
  p.page.evaluate(() => {
    const el = document.querySelector(".vx-onb-main .vx-notice, .onb-quiet");
    return el ? el.textContent : null;
  });
const levels = async (values: number[]) => {
  for (const level of values) await p.emit("quorvane://level", { level });
};
const HEARD = "We hear you. The level is good for dictation.";
const QUIET = "No sound yet? Check the input device above.";

describe("microphone step", () => {
  it("offers the default and the listed devices, restarts the test on a pick and stops it on leaving", async () => {
    await open({ devices: ["default", "", "USB Mic", "HDA Intel"] });
    await waitForCall(p, "mic_test");
    await p.page.click("button[aria-label='Microphone']");
    expect(await p.page.$$eval("[role=option]", (els) => els.map((el) => el.textContent))).toEqual([
      "Default: system microphone",
      "USB Mic",
      "HDA Intel",
    ]);
    await p.page.click("[role=option]:text-is('USB Mic')");
    await p.page.waitForFunction(() => document.querySelector(".vx-select-label")?.textContent === "USB Mic");
    await next();
    await p.page.click(".vx-onb-foot button:text-is('Back')");
    await p.page.waitForFunction(
      () => (window as unknown as { __stub: { calls: Call[] } }).__stub.calls.filter((c) => c.cmd === "mic_test").length === 5,
    );
    expect((await sent("mic_test")).map((a) => a.on)).toEqual([true, false, true, false, true]);
    expect((await savedSettings()).map((s) => s.input_device)).toEqual(["USB Mic"]);
  });

  it("shows a device that is not listed by its raw name", async () => {
    await open({ settings: { ...SETTINGS, input_device: "Gone Mic" }, devices: ["USB Mic"] });
    expect(await p.page.textContent(".vx-select-label")).toBe("Gone Mic");
  });

  it.each([
    [
      "Microphone access is off",
      "Quorvane may not use the microphone. Turn on Quorvane in System Settings → Privacy & Security → Microphone. Open Microphone settings",
    ],
    ["dictation is running", "This microphone could not be opened. Check that it is connected, or pick another input device above."],
  ])("a test that fails with %j shows its notice", async (failure, notice) => {
    await open({ replies: { mic_test: { err: failure } } });
    await p.page.waitForSelector(".vx-notice--error");
    expect(await finding()).toBe(notice);
  });

  it("tries a refused microphone again each time the window gets the focus, and not once it works", async () => {
    await open({ replies: { mic_test: { err: "Microphone access is off" } } });
    await p.page.waitForSelector(".vx-notice--error");
    await p.page.click("button:text-is('Open Microphone settings')");
    await waitForCall(p, "open_microphone_settings");
    await p.reply("mic_test", { ok: null });
    await p.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await p.page.waitForSelector(".vx-notice--error", { state: "detached" });
    await p.page.evaluate(() => window.dispatchEvent(new Event("focus")));
    expect((await sent("mic_test")).map((a) => a.on)).toEqual([true, false, true]);
  });

  it("passes the level check on the thirteenth loud level, for good", async () => {
    await open();
    await waitForCall(p, "mic_test");
    await levels([0.3, 0.3, 0.3, 0.3, 0.3, 0.1, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3]);
    expect(await finding()).toBe(null);
    await levels([0.3]);
    await p.page.getByText("We hear you.").waitFor();
    expect(await finding()).toBe(HEARD);
    await levels(new Array(20).fill(0));
    await next();
    await p.page.click(".vx-onb-foot button:text-is('Back')");
    expect(await finding()).toBe(HEARD);
    // Bars: at least 3 px, 40 px at most, off below 0.06.
    await levels([0.05, 0.5, 1]);
    expect(
      await p.page.$$eval(".onb-meter .vx-level i", (bars) =>
        bars.slice(-3).map((b) => `${(b as HTMLElement).style.height}${b.classList.contains("is-off") ? " off" : ""}`),
      ),
    ).toEqual(["3px off", "20px", "40px"]);
  });

  it("shows the quiet hint only 5000 ms after a test starts and while all 20 levels are below 0.15", async () => {
    await withOwnPage(async (c) => {
      await pausePageClock(c);
      await c.load({
        label: "onboarding",
        viewport: { width: 480, height: 720 },
        replies: {
          get_settings: { ok: SETTINGS },
          list_models: { ok: INSTALLED },
          list_input_devices: { ok: ["USB Mic"] },
          get_transcript: { ok: { committed: "", tentative: "" } },
        },
      });
      await c.page.waitForSelector(".vx-onb");
      const hint = () => c.page.locator(".onb-quiet").count();
      await c.page.clock.runFor(4990);
      expect(await hint()).toBe(0);
      await c.page.clock.runFor(20);
      expect(await hint()).toBe(1);
      expect(await c.page.textContent(".onb-quiet")).toBe(QUIET);
      await c.emit("quorvane://level", { level: 0.15 });
      await c.page.locator(".onb-quiet").waitFor({ state: "detached" });
      for (let i = 0; i < 19; i++) await c.emit("quorvane://level", { level: 0.14 });
      expect(await hint()).toBe(0);
      await c.emit("quorvane://level", { level: 0.14 });
      await c.page.locator(".onb-quiet").waitFor();
      // A device change starts a new test: hidden again for 5000 ms.
      await c.page.click("button[aria-label='Microphone']");
      await c.page.click("[role=option]:text-is('USB Mic')");
      await c.page.locator(".onb-quiet").waitFor({ state: "detached" });
      await c.page.clock.runFor(4990);
      expect(await hint()).toBe(0);
      await c.page.clock.runFor(20);
      expect(await hint()).toBe(1);
      // Never once the check has passed.
      for (let i = 0; i < 13; i++) await c.emit("quorvane://level", { level: 0.9 });
      for (let i = 0; i < 20; i++) await c.emit("quorvane://level", { level: 0 });
      expect(await c.page.textContent(".vx-onb-main .vx-notice")).toBe(HEARD);
      expect(await hint()).toBe(0);
    });
  });
});

const progress = (id: string, state: string, error: string | null = null) => ({
  id,
  downloaded_bytes: 0,
  total_bytes: 661190513,
  state,
  error,
});

describe("model step", () => {
  it("downloads the missing default model from step 1 on and waits for it on step 2", async () => {
    await open({ models: MISSING });
    await waitForCall(p, "download_model");
    expect(await stepLabel()).toBe("Step 1 of 5");
    expect(await sent("download_model")).toEqual([{ id: EN }]);
    await next();
    expect((await frame()).right).toEqual(["Waiting for download", "Continue (disabled)"]);
    await p.reply("list_models", { ok: [model(EN, true), model(EU, false), model(SMALL, false)] });
    await p.emit("quorvane://model-progress", progress(EN, "done"));
    await p.page.waitForSelector(".onb-foot-right .vx-btn--primary:not([disabled])");
    expect((await frame()).right).toEqual(["Continue"]);
    expect(await sent("download_model")).toEqual([{ id: EN }]);
  });

  it("starts nothing when the chosen model is installed", async () => {
    await open();
    await next();
    expect((await frame()).right).toEqual(["Continue"]);
    expect(await sent("download_model")).toEqual([]);
  });

  it("cancels only its own download when the user downloads other models", async () => {
    await open({ models: MISSING });
    await waitForCall(p, "download_model");
    await next();
    const row = (id: string) => `.vx-model:has(:text-is("${id}"))`;
    const before = (await p.calls()).length;
    await p.page.click(`${row(EU)} button:text-is('Download')`);
    await p.page.click(`${row(SMALL)} button:text-is('Download')`);
    await p.page.waitForFunction(
      () => (window as unknown as { __stub: { calls: Call[] } }).__stub.calls.filter((c) => c.cmd === "download_model").length === 3,
    );
    expect(await commandsAfter(before, ["cancel_download", "download_model", "set_settings"])).toEqual([
      `cancel_download {"id":"${EN}"}`,
      expect.stringMatching(new RegExp(`^set_settings .*"model_id":"${EU}"`)),
      `download_model {"id":"${EU}"}`,
      `cancel_download {"id":"${EN}"}`,
      expect.stringMatching(new RegExp(`^set_settings .*"model_id":"${SMALL}"`)),
      `download_model {"id":"${SMALL}"}`,
    ]);
  });

  it("keeps a model that is not listed blocked until an installed one is chosen", async () => {
    await open({ settings: { ...SETTINGS, model_id: "gone" } });
    await next();
    expect((await frame()).right).toEqual(["Waiting for download", "Continue (disabled)"]);
    expect(await sent("download_model")).toEqual([]);
    await p.page.click(`.vx-model :text-is("${EN}")`);
    await p.page.waitForSelector(".onb-foot-right .vx-btn--primary:not([disabled])");
    expect((await savedSettings()).map((s) => s.model_id)).toEqual([EN]);
  });

  it("never cancels downloads the user started, once the chosen model was installed", async () => {
    await open({ models: [model(EN, true), model(EU, false), model(SMALL, false)] });
    await next();
    await p.page.click(`.vx-model:has(:text-is("${EU}")) button:text-is('Download')`);
    await p.page.click(`.vx-model:has(:text-is("${SMALL}")) button:text-is('Download')`);
    await p.page.waitForFunction(
      () => (window as unknown as { __stub: { calls: Call[] } }).__stub.calls.filter((c) => c.cmd === "download_model").length === 2,
    );
    await drawn(p);
    expect(await sent("download_model")).toEqual([{ id: EU }, { id: SMALL }]);
    expect(await sent("cancel_download")).toEqual([]);
  });

  it("a click on a missing model chooses it and, as none was started yet, downloads it", async () => {
    await open({ models: [model(EN, true), model(EU, false)] });
    await next();
    await p.page.click(`.vx-model :text-is("${EU}")`);
    await waitForCall(p, "download_model");
    expect(await sent("download_model")).toEqual([{ id: EU }]);
    expect((await frame()).right).toEqual(["Waiting for download", "Continue (disabled)"]);
    await p.emit("quorvane://model-progress", progress(EU, "error", "The download was damaged. Try again."));
    expect((await frame()).right).toEqual(["Download failed", "Continue (disabled)"]);
  });

  it("offline: says the download failed, shows each retry, and where models go by hand", async () => {
    const dir = "/home/sam/.local/share/quorvane/models";
    await open({ models: MISSING, replies: { get_diagnostics: { ok: { models_dir: dir } } } });
    await waitForCall(p, "download_model");
    await next();
    const failure = "Could not download the voice-activity model that every speech model needs: download failed: x";
    const note = () => p.page.locator(`.vx-model:has(:text-is("${EN}")) .model-error`).textContent();
    const hint = () => p.page.locator(".models-offline").allTextContents();
    expect(await hint()).toEqual([]);
    await p.emit("quorvane://model-progress", progress(EN, "error", failure));
    expect((await frame()).right).toEqual(["Download failed", "Continue (disabled)"]);
    expect(await note()).toBe(failure);
    await p.page.locator(".models-offline", { hasText: dir }).waitFor();
    expect(await hint()).toEqual([
      `No network? Place the models by hand: copy the folders ${EN} and silero-vad, each with its files and an empty file .quorvane-installed, into ${dir}, then press Retry. The README lists the files.`,
    ]);
    // A retry that fails again at once still shows that it tried.
    await p.page.click(`.vx-model:has(:text-is("${EN}")) button:text-is('Retry')`);
    await p.emit("quorvane://model-progress", progress(EN, "error", failure));
    expect(await note()).toBe(`${failure} Tried 2 times.`);
    expect(await sent("download_model")).toEqual([{ id: EN }, { id: EN }]);
    // The files placed by hand: the next Retry finds the model installed.
    await p.reply("list_models", { ok: [model(EN, true), model(EU, false), model(SMALL, false)] });
    await p.page.click(`.vx-model:has(:text-is("${EN}")) button:text-is('Retry')`);
    await p.emit("quorvane://model-progress", progress(EN, "done"));
    await p.page.waitForSelector(".onb-foot-right .vx-btn--primary:not([disabled])");
    expect(await hint()).toEqual([]);
  });
});

const REGISTERED = "Shortcut is active.";
const OFFER =
  "This desktop did not offer a global shortcut to apps. Add it as a GNOME keyboard shortcut instead.Add GNOME shortcut";

describe("typing and shortcut step", () => {
  const shortcutNotes = () =>
    p.page.$$eval(".onb-shortcut > .vx-note, .onb-gnome", (els) => els.map((el) => el.textContent));

  it.each([
    [
      "typing ready",
      { ...STATUS, sink_injects: true },
      "Quorvane typing is ready. While you dictate, words go into the field that has keyboard focus. Your keyboard layout does not change.",
    ],
    [
      "no input method",
      { ...STATUS, sink_injects: false },
      "Quorvane cannot type into other apps here. It needs IBus, the input method GNOME uses. Until then your words show in the pill, and Copy puts them on the clipboard. Settings → Diagnostics shows why.",
    ],
    [
      "no status yet",
      null,
      "Quorvane cannot type into other apps here. It needs IBus, the input method GNOME uses. Until then your words show in the pill, and Copy puts them on the clipboard. Settings → Diagnostics shows why.",
    ],
  ])("%s", async (_name, status, notice) => {
    await open({ status });
    await toStep(3);
    expect(await p.page.textContent(".vx-onb-main .vx-notice")).toBe(notice);
  });

  const none = { ...SHORTCUT_INFO, backend: "none", registered: false, supports_hold: false } as const;
  it.each([
    ["x11, registered", SHORTCUT_INFO, [REGISTERED]],
    ["portal, registered", { ...SHORTCUT_INFO, backend: "portal" }, ["GNOME confirmed the shortcut."]],
    ["not registered, GNOME available", none, [OFFER]],
    ["not registered, a GNOME binding exists", { ...none, gnome_binding: "<Control><Alt>space" }, []],
    ["not registered, no GNOME", { ...none, gnome_available: false }, []],
    ["no record yet", null, []],
  ] as const)("%s", async (_name, info, notes) => {
    await open({ info });
    await toStep(3);
    await waitForCall(p, "get_shortcut_info");
    if (notes.length > 0) await p.page.waitForSelector(".onb-shortcut .vx-note, .onb-gnome");
    // A record that should show nothing has been drawn by then.
    else await drawn(p);
    expect(await shortcutNotes()).toEqual(notes);
  });

  it("adds the GNOME shortcut after a failed try, and offers it again when the step shows again", async () => {
    await open({ info: none, replies: { add_gnome_shortcut: { err: "cannot convert shortcut Ctrl+Alt+Space" } } });
    await toStep(3);
    await p.page.click("button:text-is('Add GNOME shortcut')");
    await p.page.waitForSelector(".onb-shortcut .vx-note--error");
    expect(await shortcutNotes()).toEqual([OFFER, "cannot convert shortcut Ctrl+Alt+Space"]);
    await p.reply("add_gnome_shortcut", {
      ok: { path: "/x/", binding: "<Control><Alt>space", command: "quorvane toggle", conflicts: [], conflicts_removed: false },
    });
    await p.page.click("button:text-is('Add GNOME shortcut')");
    await p.page.waitForSelector(".onb-gnome", { state: "detached" });
    expect(await shortcutNotes()).toEqual(["Added to GNOME keyboard shortcuts."]);
    expect(await sent("add_gnome_shortcut")).toEqual([{ removeConflicts: false }, { removeConflicts: false }]);
    await p.page.click(".vx-onb-foot button:text-is('Back')");
    await next();
    expect(await shortcutNotes()).toEqual([OFFER]);
  });

  it("saves a recorded shortcut at once and nothing more on leaving", async () => {
    await open();
    await toStep(3);
    await p.page.click(".vx-recorder button:text-is('Change')");
    await p.page.waitForSelector(".vx-recorder.is-recording");
    await p.page.keyboard.down("Control");
    await p.page.keyboard.press("k");
    await p.page.keyboard.up("Control");
    await p.page.waitForSelector(".vx-recorder:not(.is-recording)");
    expect((await savedSettings()).map((s) => s.shortcut)).toEqual(["Ctrl+K"]);
    await next();
    expect((await savedSettings()).length).toBe(1);
    expect(await sent("pause_shortcut")).toEqual([{ paused: true }, { paused: false }]);
  });
});

const RUNNING: Status = { ...STATUS, phase: "listening", session_active: true };

describe("try-it step", () => {
  const field = () =>
    p.page.evaluate(() => {
      const el = document.querySelector(".try-field")!;
      return {
        text: el.textContent,
        caps: [...el.querySelectorAll(".vx-key")].map((k) => k.textContent),
        blink: el.querySelector(".vx-caret")!.classList.contains("is-blink"),
        button: document.querySelector(".try-row > .vx-btn")!.textContent,
        pill: document.querySelectorAll(".try-pill .vx-pill").length,
      };
    });

  it("dictates into its own field with the pill beside it while the dictation runs", async () => {
    await open();
    await toStep(4);
    expect(await field()).toEqual({
      text: "Press CtrlAltSpace or Start, then talk.",
      caps: ["Ctrl", "Alt", "Space"],
      blink: false,
      button: "Start",
      pill: 0,
    });
    await p.page.click(".try-row > .vx-btn");
    await waitForCall(p, "dictation");
    expect(await sent("dictation")).toEqual([{ action: "start" }]);
    // Still "Start" until the status says the session runs.
    expect((await field()).button).toBe("Start");
    await p.emit("quorvane://state", RUNNING);
    await p.page.waitForSelector(".try-pill .vx-pill");
    expect(await field()).toEqual({ text: "", caps: [], blink: true, button: "Stop", pill: 1 });
    await p.emit("quorvane://transcript", { committed: "Dear Sam, the meeting", tentative: " moves to Thursday" });
    await p.emit("quorvane://state", { ...RUNNING, phase: "writing", word_count: 4 });
    await p.page.waitForFunction(() => document.querySelector(".try-field")?.textContent?.includes("Thursday"));
    expect(await field()).toMatchObject({ text: "Dear Sam, the meeting moves to Thursday", blink: false, pill: 1 });
    expect(await p.page.textContent(".try-field .vx-wet")).toBe(" moves to Thursday");
    await p.page.click(".try-row > .vx-btn");
    expect((await sent("dictation")).at(-1)).toEqual({ action: "stop" });
    await p.emit("quorvane://state", { ...STATUS, phase: "done", word_count: 7 });
    await p.page.waitForSelector(".try-pill", { state: "detached" });
    expect(await field()).toMatchObject({ text: "Dear Sam, the meeting moves to Thursday", button: "Start" });
  });

  it("the pill's buttons put the held text here or copy it", async () => {
    await open();
    await toStep(4);
    await p.emit("quorvane://state", { ...RUNNING, phase: "paused-focus", reason: "focus-moved", pending: "hello", pending_words: 1, can_put_here: true });
    await p.page.click(".try-pill button:text-is('Put it here')");
    await p.page.click(".try-pill button:text-is('Copy')");
    await waitForCall(p, "copy_text");
    expect((await p.calls()).filter((c) => ["put_here", "copy_text"].includes(c.cmd)).map((c) => c.cmd)).toEqual([
      "put_here",
      "copy_text",
    ]);
    expect(await p.page.locator(".try-pill .pill-close").count()).toBe(0);
  });

  it("Continue stops a running dictation before step 5; Back leaves it running", async () => {
    await open({ status: RUNNING });
    await toStep(4);
    const before = (await p.calls()).length;
    await p.page.click(".vx-onb-foot button:text-is('Back')");
    await next();
    expect(await commandsAfter(before, ["dictation"])).toEqual([]);
    await next();
    expect(await stepLabel()).toBe("Step 5 of 5");
    expect(await commandsAfter(before, ["dictation"])).toEqual(['dictation {"action":"stop"}']);
  });

  it("starts with start at login on whatever is stored, and sends usage stats on each flip", async () => {
    await open({ settings: { ...SETTINGS, launch_at_login: false, usage_stats: false } });
    await toStep(4);
    const login = p.page.getByRole("switch", { name: "Start Quorvane when I log in" });
    const usage = p.page.getByRole("switch", { name: "Share usage stats" });
    expect(await login.getAttribute("aria-checked")).toBe("true");
    await login.click();
    await login.click();
    await usage.click();
    await usage.click();
    expect((await savedSettings()).map((s) => s.usage_stats)).toEqual([true, false]);
    expect((await savedSettings()).every((s) => s.mode === "toggle" && s.overlay_position === "top-center")).toBe(true);
  });
});

describe("the finish", () => {
  it.each([
    ["left on", false, true],
    ["switched off", true, false],
  ])("Skip and finish with start at login %s sends it with the finish", async (_name, flip, launchAtLogin) => {
    await open();
    await toStep(4);
    if (flip) await p.page.getByRole("switch", { name: "Start Quorvane when I log in" }).click();
    await next();
    await p.page.click("button:text-is('Skip and finish')");
    await waitForCall(p, "complete_onboarding");
    expect(await sent("complete_onboarding")).toEqual([{ launchAtLogin }]);
    expect(await sent("dictation")).toEqual([]);
  });

  it("stops a running dictation first", async () => {
    await open();
    await toStep(5);
    await p.emit("quorvane://state", RUNNING);
    const before = (await p.calls()).length;
    await p.page.click("button:text-is('Skip and finish')");
    await waitForCall(p, "complete_onboarding");
    expect(await commandsAfter(before, ["dictation", "complete_onboarding"])).toEqual([
      'dictation {"action":"stop"}',
      'complete_onboarding {"launchAtLogin":true}',
    ]);
  });

  it.each([
    ["Skip and finish", ["Skip and finish"]],
    ["the embedded wizard's Skip for now", ["Set it up", "Skip for now"]],
  ])("a finish from %s that fails shows why on step 5 and can be run again", async (_name, buttons) => {
    const failure = "write /home/sam/.config/quorvane/settings.json.tmp: Read-only file system";
    await open({ replies: { complete_onboarding: { err: failure } } });
    await toStep(5);
    for (const button of buttons) await p.page.click(`button:text-is('${button}')`);
    await p.page.waitForSelector(".feedback-error");
    expect(await p.page.textContent(".feedback-error")).toBe(failure);
    expect(await frame()).toMatchObject({ progress: "Step 5 of 5", right: ["Skip and finish", "Set it up"] });
    await p.reply("complete_onboarding", { ok: null });
    await p.page.click("button:text-is('Skip and finish')");
    await p.page.waitForSelector(".feedback-error", { state: "detached" });
    expect(await sent("complete_onboarding")).toEqual([{ launchAtLogin: true }, { launchAtLogin: true }]);
  });
});

describe("Write like me inside the onboarding", () => {
  it("Set it up opens the wizard, whose Back on its first step returns to step 5", async () => {
    await open();
    await toStep(5);
    expect(await p.page.textContent(".wlm-how")).toBe(
      "Press CtrlShiftSpace instead of your shortcut and talk.When you stop, the pill shows “Rewriting in your style”.A second later the rewrite is typed. Esc types your exact words instead.",
    );
    await p.page.click("button:text-is('Set it up')");
    await p.page.waitForSelector(".vx-steps[aria-label='Write like me · 1 of 2']");
    expect(await p.page.locator(".onboarding-window > .vx-onb").count()).toBe(1);
    await p.page.click(".vx-onb-foot button:text-is('Back')");
    await p.page.waitForSelector(".vx-steps[aria-label='Step 5 of 5']");
    expect(await frame()).toMatchObject({ badge: "Optional", right: ["Skip and finish", "Set it up"] });
  });

  it("its Skip for now finishes without storing a style", async () => {
    await open({ replies: { has_claude_key: { ok: false } } });
    await toStep(5);
    await p.page.click("button:text-is('Set it up')");
    await p.page.waitForSelector(".vx-steps[aria-label='Write like me · 1 of 3']");
    await p.page.click("button:text-is('Skip for now')");
    await waitForCall(p, "complete_onboarding");
    expect(await sent("complete_onboarding")).toEqual([{ launchAtLogin: true }]);
    expect(await savedSettings()).toEqual([]);
  });

  it("its Finish stores the style first, then finishes the onboarding", async () => {
    await open({ settings: { ...SETTINGS, write_like_me_style: "Short and friendly." } });
    await toStep(5);
    await p.page.click("button:text-is('Set it up')");
    await p.page.click("button:text-is('Paste the answer')");
    await p.page.click(".vx-onb-foot button:text-is('Finish')");
    await waitForCall(p, "complete_onboarding");
    expect(
      (await p.calls())
        .filter((c) => ["set_settings", "style_setup_completed", "complete_onboarding"].includes(c.cmd))
        .map((c) => c.cmd),
    ).toEqual(["set_settings", "style_setup_completed", "complete_onboarding"]);
    expect((await savedSettings())[0]).toMatchObject({ write_like_me: true, write_like_me_style: "Short and friendly." });
  });
});

describe("screenshots", () => {
  it.each(["light", "dark"] as const)("of every step in the %s theme", async (colorScheme) => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await open({ colorScheme, models: MISSING, info: { ...SHORTCUT_INFO, backend: "none", registered: false } });
    await levels([0.2, 0.5, 0.8, 0.6, 0.4, 0.7, 0.3]);
    const shot = async (name: string) => {
      await p.page.evaluate(() => document.fonts.ready);
      await p.page.screenshot({ path: join(SCREENSHOT_DIR, `onboarding-${name}-${colorScheme}.png`) });
    };
    await shot("1-microphone");
    await p.emit("quorvane://model-progress", { ...progress(EN, "downloading"), downloaded_bytes: 220000000 });
    await next();
    await shot("2-model");
    await p.emit("quorvane://model-progress", progress(EN, "error", "download failed: https://example.org/silero_vad.onnx: Could not resolve host: example.org"));
    await p.page.locator(".models-offline").waitFor();
    await shot("2-model-failed");
    await p.reply("list_models", { ok: [model(EN, true), model(EU, false), model(SMALL, false)] });
    await p.emit("quorvane://model-progress", progress(EN, "done"));
    await p.page.waitForSelector(".onb-foot-right .vx-btn--primary:not([disabled])");
    await next();
    await shot("3-typing");
    await next();
    await p.emit("quorvane://state", { ...RUNNING, phase: "writing", word_count: 4 });
    await p.emit("quorvane://transcript", { committed: "Dear Sam, the meeting", tentative: " moves to Thursday" });
    await p.page.waitForSelector(".try-pill .vx-pill");
    await levels([0.2, 0.5, 0.8, 0.6, 0.4, 0.7, 0.3]);
    await shot("4-try");
    await next();
    await shot("5-write-like-me");
    expect(p.problems).toEqual([]);
  });
});
