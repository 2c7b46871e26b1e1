// Only my voice on the Speech page behind the stand-in shell: the switch and
// fingerprint rows, the recorder's progress through the voice events, its
// buttons, and what closes it.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Settings, VoiceStatus } from "../shared/records";
import { SETTINGS, VOICE } from "../testing/records";
import { DIST_DIR, SCREENSHOT_DIR, callsOf, loadSettingsWindow, pageForFile, waitForListen } from "./support";

const p = pageForFile(DIST_DIR);

const RECORDED = { ...VOICE, exists: true, recorded_at_ms: 1765000000000 };

async function open(voice: VoiceStatus = VOICE, settings: Partial<Settings> = {}) {
  await loadSettingsWindow(p, {
    query: { page: "speech" },
    replies: {
      get_settings: { ok: { ...SETTINGS, ...settings } },
      get_voice: { ok: voice },
      list_models: { ok: [] },
      has_claude_key: { ok: false },
    },
  });
  await p.page.waitForSelector(".vx-group:has(h2:text-is('Only my voice'))");
  await waitForListen(p, "quorvane://voice");
}

const group = () => p.page.locator(".vx-group:has(h2:text-is('Only my voice'))");
const toggle = () => group().getByRole("switch", { name: "Only my voice" });
const fingerprint = () => group().locator('.vx-row:has(> .vx-row-text > .vx-row-title:text-is("Voice fingerprint"))');
const buttons = (scope = group()) => scope.locator("button").allTextContents();
const recorder = () => group().locator(".voice-rec");
const voiceEvent = (part: Partial<VoiceStatus>, base: VoiceStatus = VOICE) => p.emit("quorvane://voice", { ...base, ...part });
const recorded = async () => callsOf(await p.calls(), "voice_record").map((c) => c.args.action);
const shown = () =>
  recorder().evaluate((rec) => ({
    text: [...rec.querySelectorAll(".vx-progress-text span")].map((s) => s.textContent),
    bar: rec.querySelector(".vx-progress")?.getAttribute("aria-valuenow") ?? null,
    width: (rec.querySelector(".vx-progress i") as HTMLElement | null)?.style.width ?? null,
    live: rec.querySelector(".voice-sentences")!.classList.contains("is-live"),
    actions: [...rec.querySelectorAll(".voice-actions > *")].map(
      (el) => `${el.textContent}${(el as HTMLButtonElement).disabled ? " (disabled)" : ""}`,
    ),
  }));

describe("rows", () => {
  it("keeps the switch off and disabled without a fingerprint, even with the setting on", async () => {
    await open(VOICE, { only_my_voice: true });
    expect(await toggle().getAttribute("aria-checked")).toBe("false");
    expect(await toggle().getAttribute("aria-disabled")).toBe("true");
    expect(await group().locator(".vx-row-sub").first().textContent()).toBe("Record your voice fingerprint first.");
    expect(await fingerprint().locator(".vx-row-sub").textContent()).toBe(
      "About 20 seconds of you reading a few sentences. Stored on this computer as numbers, not as audio.",
    );
    // Playwright waits for an aria-disabled control to be enabled; the click goes anyway.
    await toggle().click({ force: true });
    expect(callsOf(await p.calls(), "set_settings")).toEqual([]);
  });

  it("switches a recorded fingerprint's setting and says what it does", async () => {
    await open(RECORDED, { only_my_voice: false });
    expect(await group().locator(".vx-row-sub").first().textContent()).toBe("Off. Every voice is typed.");
    expect(await fingerprint().locator(".vx-row-sub").textContent()).toMatch(
      /^Recorded \S.*\. Stored on this computer as numbers, not as audio\.$/,
    );
    await toggle().click();
    await expect.poll(() => group().locator(".vx-row-sub").first().textContent()).toBe("On. Other voices are not typed.");
    const sent = callsOf(await p.calls(), "set_settings").map((c) => (c.args.settings as Settings).only_my_voice);
    expect(sent).toEqual([true]);
  });

  it("deletes only after the second Delete, and Keep sends nothing", async () => {
    await open(RECORDED);
    expect(await buttons(fingerprint())).toEqual(["Record again", "Delete"]);
    await fingerprint().getByRole("button", { name: "Delete" }).click();
    expect(await buttons(fingerprint())).toEqual(["Delete", "Keep"]);
    await fingerprint().getByRole("button", { name: "Keep" }).click();
    expect(await buttons(fingerprint())).toEqual(["Record again", "Delete"]);
    expect(callsOf(await p.calls(), "voice_delete")).toEqual([]);
    await fingerprint().getByRole("button", { name: "Delete" }).click();
    await fingerprint().getByRole("button", { name: "Delete" }).click();
    await expect.poll(async () => callsOf(await p.calls(), "voice_delete")).toHaveLength(1);
    expect(await buttons(fingerprint())).toEqual(["Record again", "Delete"]);
  });
});

describe("recorder", () => {
  it("opens with the five sentences and no buttons in the fingerprint row, and closes", async () => {
    await open();
    await fingerprint().getByRole("button", { name: "Record" }).click();
    expect(await recorder().locator(".voice-sentences li").allTextContents()).toEqual([
      "Please send the updated report to the team before the meeting on Thursday.",
      "I think we should move the release to next week and fix the login bug first.",
      "Remind me to call the dentist, buy some milk, and water the plants tonight.",
      "Open the settings file, change the shortcut, and run all the tests again.",
      "The quick brown fox jumps over the lazy dog next to the quiet river.",
    ]);
    expect(await shown()).toEqual({ text: [], bar: null, width: null, live: false, actions: ["Start recording"] });
    expect(await buttons(fingerprint())).toEqual([]);
    await group().getByRole("button", { name: "Close" }).click();
    expect(await recorder().count()).toBe(0);
    expect(await buttons(fingerprint())).toEqual(["Record"]);
  });

  it.each([
    { name: "below the minimum", part: { speech_secs: 7.9 }, text: ["7 of 20 s of speech"], pct: 40, finish: false },
    { name: "at the minimum", part: { speech_secs: 8 }, text: ["8 of 20 s of speech"], pct: 40, finish: true },
    { name: "past the target", part: { speech_secs: 23.5 }, text: ["23 of 20 s of speech"], pct: 100, finish: true },
    {
      name: "with the voice model downloading",
      part: { speech_secs: 3.2, model_download: 0.426 },
      text: ["3 of 20 s of speech", "Voice model 43%"],
      pct: 16,
      finish: false,
    },
  ])("shows the speech so far $name", async ({ part, text, pct, finish }) => {
    await open();
    await voiceEvent({ state: "recording", ...part });
    await recorder().waitFor();
    expect(await shown()).toEqual({
      text,
      bar: String(pct),
      width: `${pct}%`,
      live: true,
      actions: finish ? ["Finish", "Cancel"] : ["Finish (disabled)", "Cancel", "Keep reading. It stops by itself."],
    });
    expect(await group().getByRole("button", { name: "Close" }).count()).toBe(0);
  });

  it("sends start, finish and cancel, and follows the microphone only while recording", async () => {
    await open(RECORDED);
    await fingerprint().getByRole("button", { name: "Record again" }).click();
    await recorder().getByRole("button", { name: "Record again" }).click();
    await voiceEvent({ state: "recording", speech_secs: 9 }, RECORDED);
    await waitForListen(p, "quorvane://level");
    await p.emit("quorvane://level", { level: 1 });
    const heights = () => recorder().locator(".vx-level i").evaluateAll((bars) => bars.map((b) => (b as HTMLElement).style.height));
    await expect.poll(async () => (await heights()).at(-1)).toBe("28px");
    expect(await heights()).toHaveLength(20);
    await recorder().getByRole("button", { name: "Finish" }).click();
    await voiceEvent({ state: "processing", speech_secs: 9 }, RECORDED);
    await expect.poll(async () => (await shown()).text).toEqual(["Making your voice fingerprint"]);
    expect((await shown()).actions).toEqual([]);
    expect(new Set(await heights())).toEqual(new Set(["3px"]));
    await voiceEvent({ state: "processing", model_download: 0.5 }, RECORDED);
    await expect.poll(async () => (await shown()).text).toEqual(["Getting the voice model, 50%"]);
    await voiceEvent({ state: "recording", speech_secs: 2 }, RECORDED);
    await recorder().getByRole("button", { name: "Cancel" }).click();
    expect(await recorded()).toEqual(["start", "finish", "cancel"]);
    // Cancelled: back at idle with the recorder still open.
    await voiceEvent({}, RECORDED);
    await expect.poll(async () => (await shown()).actions).toEqual(["Record again"]);
    expect(await group().getByRole("button", { name: "Close" }).count()).toBe(1);
  });

  it("keeps a failed recording shown with its message and Try again, without Close", async () => {
    await open();
    await voiceEvent({ state: "error", error: "Only 3 s of speech came through. Read the sentences aloud and try again." });
    await recorder().waitFor();
    expect(await recorder().locator(".vx-notice--error").textContent()).toBe(
      "Only 3 s of speech came through. Read the sentences aloud and try again.",
    );
    expect((await shown()).actions).toEqual(["Try again"]);
    expect(await group().getByRole("button", { name: "Close" }).count()).toBe(0);
    expect(await buttons(fingerprint())).toEqual([]);
    await recorder().getByRole("button", { name: "Try again" }).click();
    expect(await recorded()).toEqual(["start"]);
  });

  it.each([
    { name: "a new fingerprint", next: { ...RECORDED, recorded_at_ms: RECORDED.recorded_at_ms + 60000 } },
    { name: "a deleted fingerprint", next: VOICE },
  ])("closes on $name", async ({ next }) => {
    await open(RECORDED);
    await fingerprint().getByRole("button", { name: "Record again" }).click();
    await recorder().waitFor();
    await p.emit("quorvane://voice", next);
    await recorder().waitFor({ state: "detached" });
    expect(await buttons(fingerprint())).toEqual(next.exists ? ["Record again", "Delete"] : ["Record"]);
  });
});

describe("screenshots", () => {
  it.each(["light", "dark"] as const)("of a recording in the %s theme", async (colorScheme) => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await loadSettingsWindow(p, {
      query: { page: "speech" },
      colorScheme,
      viewport: { width: 960, height: 900 },
      replies: {
        get_settings: { ok: SETTINGS },
        get_voice: { ok: { ...VOICE, state: "recording", speech_secs: 5.4, model_download: 0.6 } },
        list_models: { ok: [] },
        has_claude_key: { ok: false },
        get_update_status: { ok: { state: "idle" } },
      },
    });
    await recorder().waitFor();
    await waitForListen(p, "quorvane://level");
    for (const level of [0.1, 0.4, 0.8, 0.5, 0.3, 0.9, 0.6, 0.2]) await p.emit("quorvane://level", { level });
    await p.page.evaluate(() => document.fonts.ready);
    await p.page.screenshot({ path: join(SCREENSHOT_DIR, `voice-recording-${colorScheme}.png`) });
    expect(p.problems).toEqual([]);
  });
});
