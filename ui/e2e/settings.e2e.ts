// The settings window's frame of the built page behind the stand-in shell:
// which page it opens on, the page event, the sidebar and the footer.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import {
  DIST_DIR,
  type LoadOptions,
  type Reply,
  SCREENSHOT_DIR,
  callsOf,
  loadSettingsWindow,
  pageForFile,
  waitForListen,
} from "./support";

const p = pageForFile(DIST_DIR);
const settingsWindow = (options: LoadOptions = {}) => loadSettingsWindow(p, options);

const current = () =>
  p.page.evaluate(() => ({
    title: document.querySelector(".settings-page h1")?.textContent,
    page: document.querySelector(".settings-page")?.className,
    nav: [...document.querySelectorAll(".settings-nav .vx-nav")].map(
      (b) => `${b.textContent}${b.classList.contains("is-active") ? " active" : ""}${b.getAttribute("aria-current") === "page" ? " current" : ""}`,
    ),
  }));

describe("first page", () => {
  it.each([
    ["the global", { globals: { __quorvanePage: "speech" }, query: { page: "history" } }, "Speech"],
    ["an unknown global, the query unread", { globals: { __quorvanePage: "nope" }, query: { page: "history" } }, "General"],
    ["an empty global", { globals: { __quorvanePage: "" } }, "General"],
    ["the query", { query: { page: "history" } }, "History"],
    ["the query, unknown", { query: { page: "Speech" } }, "General"],
    ["neither", {}, "General"],
  ] as const)("from %s", async (_name, options, title) => {
    await settingsWindow(options as LoadOptions);
    expect((await current()).title).toBe(title);
    expect(await p.page.title()).toBe("Quorvane");
  });
});

describe("pages", () => {
  it("marks the current page, switches by the sidebar and the page event, and keeps the record", async () => {
    await settingsWindow();
    expect(await current()).toEqual({
      title: "General",
      page: "settings-page settings-page--general",
      nav: ["General active current", "Speech", "History", "Diagnostics", "Feedback"],
    });
    await p.page.click('.vx-nav:has-text("Diagnostics")');
    expect(await current()).toMatchObject({ title: "Diagnostics", page: "settings-page settings-page--diagnostics" });
    await p.page.evaluate(() => window.dispatchEvent(new CustomEvent("quorvane-page", { detail: "history" })));
    expect(await current()).toMatchObject({ title: "History", nav: ["General", "Speech", "History active current", "Diagnostics", "Feedback"] });
    await p.page.evaluate(() => window.dispatchEvent(new CustomEvent("quorvane-page", { detail: "nope" })));
    expect((await current()).title).toBe("General");
    expect(callsOf(await p.calls(), "get_settings")).toHaveLength(1);
    expect(await p.page.$$eval(".vx-nav svg", (s) => s.length)).toBe(5);
    expect(p.problems).toEqual([]);
  });

  it("shows only the title until the settings arrive", async () => {
    await settingsWindow({ hold: ["get_settings"] });
    expect(await p.page.$$eval(".settings-page > *", (els) => els.map((el) => el.tagName))).toEqual(["H1"]);
  });
});

describe("a refused settings change", () => {
  // The stored value comes back from the application, and the refusal shows
  // above the page until the next change is sent.
  it.each([
    { page: "general", control: "Launch at login", field: "launch_at_login" },
    { page: "feedback", control: "Share usage stats", field: "usage_stats" },
  ] as const)("on $page: the $control switch shows the stored value again", async ({ page, control, field }) => {
    const refusal = "write /home/u/.config/quorvane/settings.json: Permission denied";
    await settingsWindow({ query: { page }, replies: { set_settings: { err: refusal } } });
    const toggle = p.page.getByRole("switch", { name: control });
    const before = await toggle.getAttribute("aria-checked");
    await toggle.click();
    await p.page.locator(".settings-error").waitFor();
    expect(await p.page.locator(".settings-error").textContent()).toBe(refusal);
    expect(await toggle.getAttribute("aria-checked")).toBe(before);
    expect(callsOf(await p.calls(), "get_settings")).toHaveLength(2);
    const sent = callsOf(await p.calls(), "set_settings").map((c) => (c.args.settings as Record<string, unknown>)[field]);
    expect(sent).toEqual([before !== "true"]);
    await p.reply("set_settings", { ok: null });
    await toggle.click();
    await p.page.locator(".settings-error").waitFor({ state: "detached" });
    expect(await toggle.getAttribute("aria-checked")).toBe(String(before !== "true"));
  });
});

describe("footer", () => {
  const updates = (replies: Record<string, Reply> = {}) => settingsWindow({ replies });

  it.each([
    [{ state: "checking" }, "Quorvane 0.1.9Checking for updates…", null],
    [{ state: "downloading", version: "0.2.0" }, "Quorvane 0.1.9Downloading 0.2.0…", null],
    [{ state: "ready", version: "0.2.0" }, "Quorvane 0.1.9Restart to update to 0.2.0", "restart_to_update"],
    [{ state: "up-to-date" }, "Quorvane 0.1.9Up to date · Check again", "check_updates"],
    [{ state: "failed", message: "no network" }, "Quorvane 0.1.9Couldn't check · Try again", "check_updates"],
    [{ state: "idle" }, "Quorvane 0.1.9Check for updates", "check_updates"],
    [{ state: "unavailable" }, "Quorvane 0.1.9", null],
  ] as const)("in the update state %j", async (status, text, cmd) => {
    await updates({ get_update_status: { ok: status } });
    await p.page.waitForFunction((t) => document.querySelector(".settings-version")?.textContent === t, text);
    const buttons = await p.page.$$(".settings-version button.about-licenses");
    expect(buttons).toHaveLength(cmd ? 1 : 0);
    if (cmd) {
      await buttons[0].click();
      await expect.poll(async () => callsOf(await p.calls(), cmd)).toHaveLength(1);
    }
    if (status.state === "failed") expect(await p.page.getAttribute(".settings-version span[title]", "title")).toBe("no network");
    expect(await p.page.$$eval(".settings-foot > button", (b) => b.map((x) => x.textContent))).toEqual(["Quit Quorvane"]);
  });

  it("follows the update event, reads an empty version on failure, and quits", async () => {
    await updates({ "plugin:app|version": { err: "refused" }, get_update_status: { err: "no updater" } });
    await waitForListen(p, "quorvane://update");
    await p.page.waitForFunction(() => document.querySelector(".settings-version")?.textContent === "Quorvane ");
    await p.emit("quorvane://update", { state: "checking" });
    await p.page.waitForFunction(() => document.querySelector(".settings-version")?.textContent === "Quorvane Checking for updates…");
    await p.page.click("text=Quit Quorvane");
    await expect.poll(async () => callsOf(await p.calls(), "quit")).toHaveLength(1);
  });

  it("lays the sidebar out as a row in a narrow window", async () => {
    await settingsWindow({ viewport: { width: 700, height: 600 } });
    const layout = await p.page.evaluate(() => ({
      body: getComputedStyle(document.querySelector(".settings-body")!).flexDirection,
      nav: getComputedStyle(document.querySelector(".settings-nav")!).flexWrap,
      foot: getComputedStyle(document.querySelector(".settings-foot")!).flexDirection,
    }));
    expect(layout).toEqual({ body: "column", nav: "wrap", foot: "row" });
  });
});

describe("screenshots", () => {
  it.each([
    ["light", 960],
    ["dark", 960],
    ["light", 700],
  ] as const)("of the window in the %s theme at %i px", async (colorScheme, width) => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await settingsWindow({ colorScheme, viewport: { width, height: 680 }, replies: { get_update_status: { ok: { state: "up-to-date" } } } });
    await p.page.waitForSelector(".settings-version button");
    await p.page.evaluate(() => document.fonts.ready);
    await p.page.screenshot({ path: join(SCREENSHOT_DIR, `settings-${colorScheme}-${width}.png`) });
    expect(p.problems).toEqual([]);
  });
});
