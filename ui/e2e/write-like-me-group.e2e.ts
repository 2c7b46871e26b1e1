// The Write like me group of the Speech page behind the stand-in shell: set
// up or not, its texts by shortcut and backend, the style editor, removing
// the key and opening the wizard.
import { describe, expect, it } from "vitest";
import type { Settings, ShortcutInfo } from "../shared/records";
import { SETTINGS, SHORTCUT_INFO } from "../testing/records";
import { DIST_DIR, type Reply, callsOf, loadSettingsWindow, pageForFile, waitForCall } from "./support";

const p = pageForFile(DIST_DIR);

const STYLE = "Short sentences.\nNo emoji.\nSign off with Sam.";

interface Open {
  key?: boolean;
  settings?: Partial<Settings>;
  info?: ShortcutInfo | null;
  replies?: Record<string, Reply>;
}

async function open({ key = true, settings = {}, info = SHORTCUT_INFO, replies = {} }: Open = {}) {
  await loadSettingsWindow(p, {
    query: { page: "speech" },
    replies: {
      get_settings: { ok: { ...SETTINGS, write_like_me_style: STYLE, ...settings } },
      has_claude_key: { ok: key },
      get_shortcut_info: info ? { ok: info } : { err: "not yet" },
      list_models: { ok: [] },
      get_voice: { ok: null },
      ...replies,
    },
  });
  await p.page.waitForSelector(".write-like-me-list");
}

const group = () => p.page.locator(".vx-group:has(.write-like-me-list)");
const rows = () =>
  group()
    .locator(".vx-row")
    .evaluateAll((els) => els.map((r) => `${r.querySelector(".vx-row-title")?.textContent}: ${r.querySelector(".vx-row-sub")?.textContent ?? ""}`));
const toggle = () => group().getByRole("switch", { name: "Write like me" });
const button = (name: string) => group().getByRole("button", { name, exact: true });
const sent = async () => callsOf(await p.calls(), "set_settings").map((c) => c.args.settings as Settings);

describe("not set up", () => {
  it.each([
    { name: "no key", key: false, style: STYLE },
    { name: "a key and a blank style", key: true, style: " \n " },
  ])("with $name shows only the Not set up row, which opens the wizard", async ({ key, style }) => {
    await open({ key, settings: { write_like_me_style: style } });
    expect(await rows()).toEqual(["Not set up: Needs a Claude API key and your style. About two minutes."]);
    await button("Set up…").click();
    await waitForCall(p, "open_window");
    expect(callsOf(await p.calls(), "open_window").map((c) => c.args)).toEqual([{ label: "write-like-me" }]);
    expect(await group().locator(".vx-notice").textContent()).toBe(
      "This doesn't run on your computer. What you dictate with Write like me, and your style, go to Anthropic's Claude with your own API key. Your normal dictation stays here.",
    );
  });
});

describe("set up", () => {
  it.each([
    {
      name: "an X11 shortcut",
      settings: {},
      info: SHORTCUT_INFO,
      desc: "Press Ctrl+Shift+Space instead of your shortcut",
      rows: [
        "Write like me: Ctrl+Shift+Space dictates text that Claude rewrites. Esc or Type as said in the pill types your exact words instead.",
        "Shortcut: Starts a dictation that Claude rewrites. Your dictation shortcut stays as it is.",
      ],
      disabled: false,
    },
    {
      name: "the portal",
      settings: {},
      info: { ...SHORTCUT_INFO, backend: "portal" as const },
      desc: "Press Ctrl+Shift+Space instead of your shortcut",
      rows: [
        "Write like me: Ctrl+Shift+Space dictates text that Claude rewrites. Type as said in the pill types your exact words instead.",
        "Shortcut: Starts a dictation that Claude rewrites. Your dictation shortcut stays as it is.",
      ],
      disabled: false,
    },
    {
      name: "no shortcut record yet",
      settings: {},
      info: null,
      desc: "Press Ctrl+Shift+Space instead of your shortcut",
      rows: [
        "Write like me: Ctrl+Shift+Space dictates text that Claude rewrites. Type as said in the pill types your exact words instead.",
        "Shortcut: Starts a dictation that Claude rewrites. Your dictation shortcut stays as it is.",
      ],
      disabled: false,
    },
    {
      name: "the dictation shortcut's keys",
      settings: { shortcut: "Ctrl+Space", write_like_me_keys: " ctrl+space ", write_like_me: true },
      info: SHORTCUT_INFO,
      desc: "Press  ctrl+space  instead of your shortcut",
      rows: [
        "Write like me: Its shortcut is the same as your dictation shortcut. Pick another one below.",
        "Shortcut: Starts a dictation that Claude rewrites. Your dictation shortcut stays as it is.",
      ],
      disabled: true,
    },
    {
      name: "Right Command",
      settings: { shortcut: "RightCmd", write_like_me_keys: "RightCmd" },
      info: SHORTCUT_INFO,
      desc: "Press Right ⌘ with Shift instead of your shortcut",
      rows: [
        "Write like me: Right ⌘ with Shift dictates text that Claude rewrites. Esc or Type as said in the pill types your exact words instead.",
      ],
      disabled: false,
    },
  ])("with $name", async ({ settings, info, desc, rows: expected, disabled }) => {
    await open({ settings, info });
    if (info) await waitForCall(p, "get_shortcut_info");
    await expect.poll(async () => (await rows()).slice(0, -2)).toEqual(expected);
    expect((await rows()).slice(-2)).toEqual([
      `Your style: ${STYLE}`,
      "Claude API key: Saved on this computer only. Removing it turns Write like me off.",
    ]);
    expect((await group().locator(".vx-group-desc").textContent())?.startsWith(`${desc}, and Claude rewrites`)).toBe(true);
    expect(await toggle().getAttribute("aria-disabled")).toBe(disabled ? "true" : null);
    // A disabled switch still shows the stored value.
    expect(await toggle().getAttribute("aria-checked")).toBe(String(settings.write_like_me ?? false));
  });

  it("sends the switch", async () => {
    await open();
    await toggle().click();
    await expect.poll(async () => (await sent()).map((s) => s.write_like_me)).toEqual([true]);
  });

  it("keeps the style's line breaks in its two-line preview", async () => {
    await open();
    const preview = group().locator(".wlm-style-preview");
    expect(await preview.evaluate((el) => getComputedStyle(el).whiteSpace)).toBe("pre-line");
    const lines = await preview.evaluate((el) => Math.round(el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight)));
    expect(lines).toBe(2);
  });

  it("stores an edited style as typed on leaving the field, never a blank one", async () => {
    await open();
    await button("Edit").click();
    const field = group().getByLabel("Your style");
    expect(await field.inputValue()).toBe(STYLE);
    expect(await rows()).toContain("Your style: Claude follows it for every rewrite.");
    await field.fill("  \n ");
    await field.blur();
    await field.fill(STYLE);
    await field.blur();
    expect(await sent()).toEqual([]);
    await field.fill("  Warm, brief. \n");
    // Done takes the focus first, which stores the change.
    await button("Done").click();
    await expect.poll(async () => (await sent()).map((s) => s.write_like_me_style)).toEqual(["  Warm, brief. \n"]);
    expect(await field.count()).toBe(0);
    expect(await button("Edit").count()).toBe(1);
  });

  it("turns into Not set up when Remove leaves no key, and asks again after each settings record", async () => {
    await open({ settings: { write_like_me: true }, replies: { set_claude_key: { ok: false } } });
    const asked = callsOf(await p.calls(), "has_claude_key").length;
    await button("Remove").click();
    await group().getByRole("button", { name: "Set up…" }).waitFor();
    expect(callsOf(await p.calls(), "set_claude_key").map((c) => c.args)).toEqual([{ key: "" }]);
    expect(callsOf(await p.calls(), "has_claude_key")).toHaveLength(asked);
    // The wizard stored a key in its own window: the next record brings the group back.
    await p.reply("has_claude_key", { ok: true });
    await p.emit("quorvane://settings", { ...SETTINGS, write_like_me_style: STYLE, write_like_me: false });
    await button("Remove").waitFor();
    expect(callsOf(await p.calls(), "has_claude_key")).toHaveLength(asked + 1);
    await button("Set up again").click();
    await waitForCall(p, "open_window");
  });
});
