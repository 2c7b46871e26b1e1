// The Write like me wizard in its own window behind the stand-in shell: the
// steps with and without a stored key, what each command carries, the order
// of Finish, failures, the shortcut test and the prompt's clipboard copy.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Settings } from "../shared/records";
import { SETTINGS } from "../testing/records";
import { ASSISTANT_PROMPT } from "../write-like-me/wizard-logic";
import { DIST_DIR, type Reply, SCREENSHOT_DIR, callsOf, pageForFile, waitForCall } from "./support";

const p = pageForFile(DIST_DIR);

interface Open {
  key?: boolean;
  settings?: Partial<Settings>;
  hold?: string[];
  replies?: Record<string, Reply>;
  colorScheme?: "light" | "dark";
}

async function open({ key = true, settings = {}, hold = [], replies = {}, colorScheme }: Open = {}) {
  await p.load({
    label: "write-like-me",
    hold,
    colorScheme,
    viewport: { width: 480, height: 720 },
    replies: { has_claude_key: { ok: key }, get_settings: { ok: { ...SETTINGS, ...settings } }, ...replies },
  });
  await p.page.waitForSelector(".vx-onb");
}

const heading = (name: string) => p.page.getByRole("heading", { name });
const title = () => p.page.locator(".vx-onb h2").textContent();
const lead = () => p.page.locator(".vx-onb-main > p").first().textContent();
const progress = async () => ({
  label: await p.page.locator(".vx-steps").getAttribute("aria-label"),
  bars: await p.page.locator(".vx-steps i").evaluateAll((bars) => bars.map((b) => b.className === "is-done")),
});
const footLeft = () => p.page.locator(".vx-onb-foot > :first-child").textContent();
const button = (name: string) => p.page.getByRole("button", { name, exact: true });
const errorLine = () => p.page.locator(".vx-onb-main .feedback-error").allTextContents();
// The error line's colour and the error colour of the theme, as the page resolves them.
const errorColours = () =>
  p.page.$eval(".feedback-error", (line) => {
    const probe = document.createElement("span");
    probe.style.color = "var(--error)";
    line.parentElement!.append(probe);
    const theme = getComputedStyle(probe).color;
    probe.remove();
    return { line: getComputedStyle(line).color, theme };
  });
const sentOrder = async () =>
  (await p.calls())
    .map((c) => c.cmd)
    .filter((cmd) => ["set_settings", "style_setup_completed", "close_write_like_me"].includes(cmd));
const stored = async () => callsOf(await p.calls(), "set_settings").map((c) => c.args.settings as Settings);

describe("with a key stored", () => {
  it("opens on the writing step of two, reports its width and titles the window", async () => {
    await open();
    expect(await title()).toBe("How you write");
    expect(await progress()).toEqual({ label: "Write like me · 1 of 2", bars: [true, false] });
    expect(await p.page.locator(".vx-steps span").textContent()).toBe("Write like me · 1 of 2");
    expect(await footLeft()).toBe("You can change all of this later in Settings.");
    expect(await p.page.title()).toBe("Write like me");
    expect(callsOf(await p.calls(), "onboarding_viewport").map((c) => c.args)).toEqual([{ width: 480 }]);
    expect(await p.page.locator("#wlm-prompt").inputValue()).toBe(ASSISTANT_PROMPT);
    expect(await p.page.locator("#wlm-messages").getAttribute("placeholder")).toBe(
      "Hi Ivor, thanks for the quick turnaround. Two things before we sign…\n\nSalut l'équipe, petit point rapide sur la démo de jeudi…",
    );
  });

  it("takes the stored style on Paste the answer, stores it trimmed and finishes in order", async () => {
    await open({ settings: { write_like_me_style: "  Short and warm.\n" } });
    await button("Paste the answer").click();
    expect(await title()).toBe("Your style");
    expect(await lead()).toBe("Paste your assistant's answer, or a few lines on how you write.");
    expect(await progress()).toEqual({ label: "Write like me · 2 of 2", bars: [true, true] });
    expect(await footLeft()).toBe("Back");
    const field = p.page.getByLabel("Your style");
    expect(await field.inputValue()).toBe("  Short and warm.\n");
    expect(await p.page.locator(".vx-onb-main .vx-row-sub").textContent()).toBe(
      "Then click into any text field, press CtrlShiftSpace and talk.",
    );
    await field.fill("  Short and warm. \n No emoji.\n\n");
    await button("Finish").click();
    await waitForCall(p, "close_write_like_me");
    expect(await sentOrder()).toEqual(["set_settings", "style_setup_completed", "close_write_like_me"]);
    expect(await stored()).toEqual([
      { ...SETTINGS, write_like_me_style: "Short and warm. \n No emoji.", write_like_me: true },
    ]);
    expect(callsOf(await p.calls(), "style_setup_completed").map((c) => c.args)).toEqual([{ source: "own" }]);
  });

  it("keeps Finish disabled while the style is blank, and Back returns to the writing step", async () => {
    await open();
    await p.page.getByLabel("Messages you wrote").fill("Hi all,\nsee you Monday.");
    await button("Paste the answer").click();
    expect(await button("Finish").isDisabled()).toBe(true);
    await p.page.getByLabel("Your style").fill(" \n\t ");
    expect(await button("Finish").isDisabled()).toBe(true);
    await button("Back").click();
    expect(await title()).toBe("How you write");
    expect(await p.page.getByLabel("Messages you wrote").inputValue()).toBe("Hi all,\nsee you Monday.");
  });

  it("closes the window on Skip for now and stores nothing", async () => {
    await open();
    await button("Skip for now").click();
    await waitForCall(p, "close_write_like_me");
    expect(await stored()).toEqual([]);
  });
});

describe("without a key", () => {
  it("starts on the key step of three, sends key and messages as typed, and keeps texts on Back", async () => {
    await open({ key: false, hold: ["style_from_messages"], replies: { style_from_messages: { ok: "Brief. Friendly." } } });
    expect(await title()).toBe("Your Claude API key");
    expect(await progress()).toEqual({ label: "Write like me · 1 of 3", bars: [true, false, false] });
    const key = p.page.getByLabel("Claude API key");
    expect(await key.getAttribute("type")).toBe("password");
    expect(await key.getAttribute("placeholder")).toBe("sk-ant-…");
    await key.fill("   ");
    expect(await button("Continue").isDisabled()).toBe(true);
    await key.fill(" sk-ant-abc \t");
    await button("Continue").click();
    await heading("How you write").waitFor();
    expect(callsOf(await p.calls(), "set_claude_key").map((c) => c.args)).toEqual([{ key: " sk-ant-abc \t" }]);
    expect(await progress()).toEqual({ label: "Write like me · 2 of 3", bars: [true, true, false] });
    // A saved key does not shorten the list.
    await button("Back").click();
    expect(await title()).toBe("Your Claude API key");
    expect(await key.inputValue()).toBe(" sk-ant-abc \t");
    await button("Continue").click();
    await heading("How you write").waitFor();

    const messages = p.page.getByLabel("Messages you wrote");
    await messages.fill(" \n ");
    expect(await button("Continue").isDisabled()).toBe(true);
    await messages.fill("  Hi Sam,\nthanks!  ");
    await button("Continue").click();
    await waitForCall(p, "style_from_messages");
    expect(await button("Claude is reading…").isDisabled()).toBe(true);
    expect(await button("Skip for now").isEnabled()).toBe(true);
    expect(callsOf(await p.calls(), "style_from_messages").map((c) => c.args)).toEqual([
      { messages: "  Hi Sam,\nthanks!  " },
    ]);
    await p.release("style_from_messages");
    await heading("Your style").waitFor();
    expect(await lead()).toBe("Claude wrote this from your messages. Edit anything you like.");
    expect(await progress()).toEqual({ label: "Write like me · 3 of 3", bars: [true, true, true] });
    expect(await p.page.getByLabel("Your style").inputValue()).toBe("Brief. Friendly.");
    await button("Finish").click();
    await waitForCall(p, "close_write_like_me");
    expect(callsOf(await p.calls(), "style_setup_completed").map((c) => c.args)).toEqual([{ source: "messages" }]);
  });
});

describe("failures", () => {
  it.each([
    { name: "a refused key", key: false, cmd: "set_claude_key", text: "The key has characters a key cannot hold" },
    { name: "a refused style request", key: true, cmd: "style_from_messages", text: "Claude refused the API key" },
  ])("$name stays on its step with the error until the next try", async ({ key, cmd, text }) => {
    await open({ key, replies: { [cmd]: { err: text } } });
    const startTitle = await title();
    await (key ? p.page.getByLabel("Messages you wrote") : p.page.getByLabel("Claude API key")).fill("x");
    await button("Continue").click();
    await p.page.locator(".feedback-error").waitFor();
    expect(await errorLine()).toEqual([text]);
    const colours = await errorColours();
    expect(colours.line).toBe(colours.theme);
    expect(await title()).toBe(startTitle);
    expect(await button("Continue").isEnabled()).toBe(true);
    await p.reply(cmd, { ok: key ? "Plain." : true });
    await button("Continue").click();
    await p.page.locator(".vx-onb h2").filter({ hasNotText: startTitle! }).waitFor();
    expect(await errorLine()).toEqual([]);
  });

  it.each([
    { name: "set_settings", fails: "set_settings", sent: ["set_settings"] },
    { name: "style_setup_completed", fails: "style_setup_completed", sent: ["set_settings", "style_setup_completed"] },
  ])("a failing $name stops Finish before the next step", async ({ fails, sent }) => {
    await open({ settings: { write_like_me_style: "Dry." }, replies: { [fails]: { err: "disk full" } } });
    await button("Paste the answer").click();
    await button("Finish").click();
    await p.page.locator(".feedback-error").waitFor();
    expect(await errorLine()).toEqual(["disk full"]);
    expect(await sentOrder()).toEqual(sent);
    expect(await button("Finish").isEnabled()).toBe(true);
    expect(await title()).toBe("Your style");
  });
});

describe("shortcuts", () => {
  it("counts the same keys in other case and spacing as the same, and stores Write like me off", async () => {
    await open({ settings: { shortcut: "Ctrl+Space", write_like_me_keys: " ctrl+space ", write_like_me_style: "Dry." } });
    await button("Paste the answer").click();
    expect(await errorLine()).toEqual([
      "Write like me has the same shortcut as dictation. Pick another one in Settings to use it.",
    ]);
    expect(await p.page.locator(".vx-onb-main .vx-row-sub").count()).toBe(0);
    await button("Finish").click();
    await waitForCall(p, "close_write_like_me");
    expect((await stored()).map((s) => s.write_like_me)).toEqual([false]);
  });

  it("names Right Command with Shift in place of key caps", async () => {
    await open({ settings: { shortcut: "RightCmd", write_like_me_keys: "RightCmd" } });
    await button("Paste the answer").click();
    const hint = p.page.locator(".vx-onb-main .vx-row-sub");
    expect(await hint.textContent()).toBe("Then click into any text field, press Right ⌘ with Shift and talk.");
    expect(await hint.locator(".vx-keys").count()).toBe(0);
  });
});

describe("the assistant prompt", () => {
  it("reads Copied after a copy, and Paste the answer then counts as the prompt's", async () => {
    await open();
    await p.page.evaluate(() => {
      const w = window as unknown as { __copied: string[] };
      w.__copied = [];
      Object.defineProperty(navigator.clipboard, "writeText", { value: async (t: string) => void w.__copied.push(t) });
    });
    await button("Copy prompt").click();
    await button("Copied").waitFor();
    expect(await p.page.evaluate(() => (window as unknown as { __copied: string[] }).__copied)).toEqual([ASSISTANT_PROMPT]);
    await button("Paste the answer").click();
    await p.page.getByLabel("Your style").fill("Dry.");
    await button("Finish").click();
    await waitForCall(p, "close_write_like_me");
    expect(callsOf(await p.calls(), "style_setup_completed").map((c) => c.args)).toEqual([{ source: "prompt" }]);
  });

  it("selects the whole prompt when the clipboard refuses, without an error", async () => {
    await open();
    await p.page.evaluate(() => {
      Object.defineProperty(navigator.clipboard, "writeText", { value: async () => Promise.reject(new Error("denied")) });
    });
    await button("Copy prompt").click();
    await p.page.waitForFunction(() => {
      const area = document.getElementById("wlm-prompt") as HTMLTextAreaElement;
      return area.selectionStart === 0 && area.selectionEnd === area.value.length;
    });
    expect(await button("Copy prompt").isVisible()).toBe(true);
    expect(await errorLine()).toEqual([]);
  });
});

describe("looks", () => {
  it.each(["light", "dark"] as const)("in the %s theme", async (colorScheme) => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await open({ key: false, colorScheme });
    await p.page.evaluate(() => document.fonts.ready);
    await p.page.screenshot({ path: join(SCREENSHOT_DIR, `write-like-me-key-${colorScheme}.png`) });
    await p.page.getByLabel("Claude API key").fill("sk-ant-x");
    await button("Continue").click();
    await heading("How you write").waitFor();
    await p.page.screenshot({ path: join(SCREENSHOT_DIR, `write-like-me-writing-${colorScheme}.png`) });
    expect(p.problems).toEqual([]);
  });
});
