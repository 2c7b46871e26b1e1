// The General page of the built settings window behind the stand-in shell:
// its rows by shortcut backend and setting, the GNOME offer, the AI tools
// group, and what each control sends.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Settings } from "../shared/records";
import { SETTINGS, SHORTCUT_INFO, STATUS } from "../testing/records";
import { DIST_DIR, type Reply, SCREENSHOT_DIR, callsOf, loadSettingsWindow, pageForFile, waitForListen } from "./support";

const p = pageForFile(DIST_DIR);

const INFO = SHORTCUT_INFO;

async function general(replies: Record<string, Reply> = {}, settings: Settings = SETTINGS) {
  await loadSettingsWindow(p, { replies: { get_settings: { ok: settings }, ...replies } });
  await p.page.waitForSelector(".settings-page--general .vx-group");
}

const rows = () =>
  p.page.$$eval(".settings-page .vx-row", (els) =>
    els.map((r) => {
      const title = r.querySelector(".vx-row-title")?.textContent;
      return title ? `${title}: ${r.querySelector(".vx-row-sub")?.textContent ?? ""}` : `note: ${r.textContent}`;
    }),
  );
const row = (title: string) => `.vx-row:has(> .vx-row-text > .vx-row-title:text-is("${title}"))`;
const sent = async () => callsOf(await p.calls(), "set_settings").map((c) => c.args.settings as Settings);

describe("rows by shortcut record", () => {
  it.each([
    ["no record yet", null, null, false],
    ["X11, registered", { ...INFO }, "Registered for this X11 session as Ctrl+Alt+Space.", true],
    [
      "X11, refused",
      { ...INFO, registered: false, error: "the key is grabbed by another program", gnome_available: false },
      "Not registered: the key is grabbed by another program",
      true,
    ],
    [
      "portal",
      { ...INFO, backend: "portal", session_type: "wayland", trigger: "Press <Control><Alt>space" },
      "Registered with GNOME (desktop portal) as Press <Control><Alt>space. Press and release work, so hold to talk works too.",
      false,
    ],
    ["none, no GNOME", { ...INFO, backend: "none", registered: false, gnome_available: false }, "Not registered.", false],
    [
      "none, GNOME binding",
      { ...INFO, backend: "none", registered: false, gnome_binding: "<Control><Alt>space" },
      'GNOME runs "quorvane toggle" on <Control><Alt>space. Hold to talk needs the portal.',
      false,
    ],
  ] as const)("%s", async (_name, info, sentence, esc) => {
    await general(info ? { get_shortcut_info: { ok: info } } : { get_shortcut_info: { err: "not yet" } });
    if (info) await p.page.waitForSelector(row("Shortcut status"));
    const all = await rows();
    const status = all.find((r) => r.startsWith("Shortcut status: "));
    expect(status).toBe(sentence === null ? undefined : `Shortcut status: ${sentence}`);
    expect(all.some((r) => r.startsWith("Esc stops dictation: "))).toBe(esc);
    const button = await p.page.$$eval(`${row("Shortcut status")} button`, (b) => b.map((x) => x.textContent));
    const offer = info && !info.registered && info.gnome_available;
    expect(button).toEqual(offer ? [info.gnome_binding ? "Update GNOME shortcut" : "Add GNOME shortcut"] : []);
  });

  it("lists the rows in order, with the typing notice first when the text cannot be typed", async () => {
    await general({ get_shortcut_info: { ok: INFO }, get_status: { ok: { ...STATUS, sink_injects: false } } });
    await p.page.waitForSelector(".vx-notice");
    expect(await p.page.$eval(".settings-page > :nth-child(2)", (el) => el.textContent)).toBe(
      "Quorvane cannot type into other apps here. Text stays in the pill; use Copy to paste it. Diagnostics shows why.",
    );
    await p.page.waitForSelector(row("Esc stops dictation"));
    expect(await rows()).toEqual([
      "Start and stop dictation: Works in every app.",
      "How the shortcut works: Toggle: press once to start, again to stop.",
      "Shortcut status: Registered for this X11 session as Ctrl+Alt+Space.",
      "Where the pill shows: The pill shows what you said and where it goes. It never takes the keyboard focus.",
      "Esc stops dictation: While you dictate, Esc stops it like the × on the pill. The rest of the time Esc works as usual.",
      "Launch at login: Quorvane waits in the tray. The microphone stays off until you press the shortcut.",
      expect.stringMatching(/^Let AI tools use Quorvane: AI tools on this computer, like Claude Code,/),
    ]);
    expect(await p.page.$$eval(".vx-group-title", (t) => t.map((x) => x.textContent))).toEqual([
      "Shortcut",
      "On screen",
      "Startup",
      "AI tools",
    ]);
    await p.emit("quorvane://state", { ...STATUS, sink_injects: true });
    await p.page.waitForSelector(".vx-notice", { state: "detached" });
  });
});

describe("GNOME shortcut", () => {
  const offer = { ...INFO, backend: "none", registered: false } as const;
  const note = () => p.page.$eval(".row-note .vx-note", (n) => ({ kind: n.className, text: n.textContent }));

  it("adds the binding, names the conflicts, and frees them", async () => {
    const added = { path: "/org/gnome/x/", binding: "<Control><Alt>space", command: "quorvane toggle", conflicts: ["Switch input source", "Show the overview"], conflicts_removed: false };
    await general({ get_shortcut_info: { ok: offer }, add_gnome_shortcut: { ok: added } });
    await p.page.click('button:has-text("Add GNOME shortcut")');
    await p.page.waitForSelector(".row-note");
    expect(await note()).toEqual({
      kind: "vx-note vx-note--paused",
      text: "Added. GNOME also uses Ctrl+Alt+Space for: Switch input source, Show the overview. Free Ctrl+Alt+Space",
    });
    await p.reply("add_gnome_shortcut", { ok: { ...added, conflicts_removed: true } });
    await p.page.click('button:has-text("Free Ctrl+Alt+Space")');
    await p.page.waitForSelector(".row-note .vx-note--ok");
    expect((await note()).text).toBe('Added. Ctrl+Alt+Space now runs "quorvane toggle".');
    expect(callsOf(await p.calls(), "add_gnome_shortcut").map((c) => c.args)).toEqual([
      { removeConflicts: false },
      { removeConflicts: true },
    ]);
    // The application announces the binding: the sentence and the button follow.
    await p.emit("quorvane://shortcut", { ...offer, gnome_binding: "<Control><Alt>space" });
    await p.page.waitForSelector('button:has-text("Update GNOME shortcut")');
  });

  it("shows a failure as it came, and a later success in its place", async () => {
    await general({ get_shortcut_info: { ok: offer }, add_gnome_shortcut: { err: "gsettings: No such file or directory" } });
    await p.page.click('button:has-text("Add GNOME shortcut")');
    await p.page.waitForSelector(".row-note .vx-note--error");
    expect((await note()).text).toBe("gsettings: No such file or directory");
    await p.reply("add_gnome_shortcut", { ok: { path: "", binding: "", command: "", conflicts: [], conflicts_removed: false } });
    await p.page.click('button:has-text("Add GNOME shortcut")');
    await p.page.waitForSelector(".row-note .vx-note--ok");
  });
});

describe("controls", () => {
  it("sends each change as the whole record", async () => {
    await general({ get_shortcut_info: { ok: INFO } });
    await p.page.click('[role=radio]:has-text("Hold to talk")');
    expect(await rows()).toContain("How the shortcut works: Hold to talk: speak while you hold the keys, let go to stop.");
    await p.page.click('button[aria-label="Where the pill shows"]');
    await p.page.click('[role=option]:has-text("Bottom right")');
    await p.page.click('[role=switch][aria-label="Esc stops dictation"]');
    await p.page.click('[role=switch][aria-label="Launch at login"]');
    const changes = { mode: "hold", overlay_position: "bottom-right", pill_close: false, launch_at_login: true } as const;
    await expect.poll(async () => (await sent()).at(-1)).toEqual({ ...SETTINGS, ...changes });
    expect(await sent()).toHaveLength(4);
    expect(await p.page.$$eval('[role=radio]', (r) => r.map((x) => x.textContent))).toEqual(["Toggle", "Hold to talk"]);
  });

  it("has no mode control for Right Command", async () => {
    await general({}, { ...SETTINGS, shortcut: "RightCmd" });
    expect(await p.page.$$(`${row("How the shortcut works")} .vx-seg`)).toHaveLength(0);
    expect(await rows()).toContain(
      "How the shortcut works: Tap Right ⌘ to start and again to stop, or hold it while you talk and let go to stop. With another key it stays a normal ⌘ shortcut.",
    );
  });
});

describe("AI tools", () => {
  const COMMAND = "claude mcp add quorvane -- /usr/bin/quorvane mcp";

  it("shows the connect command only while on, and copies it", async () => {
    await p.page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await general({ mcp_command: { ok: COMMAND } });
    await waitForListen(p, "quorvane://settings");
    expect(await p.page.$$(row("Connect Claude Code"))).toHaveLength(0);
    await p.page.click('[role=switch][aria-label="Let AI tools use Quorvane"]');
    await p.page.waitForSelector(row("Connect Claude Code"));
    expect(await p.page.textContent(`${row("Connect Claude Code")} code.vx-mono`)).toBe(COMMAND);
    await p.page.click(`${row("Connect Claude Code")} button`);
    await p.page.waitForSelector(`${row("Connect Claude Code")} button:has-text("Copied")`);
    expect(await p.page.evaluate(() => navigator.clipboard.readText())).toBe(COMMAND);
    // Off and on again: still copied while the page is shown.
    await p.emit("quorvane://settings", SETTINGS);
    await p.emit("quorvane://settings", { ...SETTINGS, mcp_enabled: true });
    await p.page.waitForSelector(`${row("Connect Claude Code")} button:has-text("Copied")`);
  });

  it("keeps the row hidden when the command fails", async () => {
    await general({ mcp_command: { err: "no socket" } }, { ...SETTINGS, mcp_enabled: true });
    await p.page.waitForSelector(row("Let AI tools use Quorvane"));
    await expect.poll(async () => callsOf(await p.calls(), "mcp_command")).toHaveLength(1);
    expect(await p.page.$$(row("Connect Claude Code"))).toHaveLength(0);
  });
});

describe("screenshots", () => {
  it.each(["light", "dark"] as const)("of the General page in the %s theme", async (colorScheme) => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await loadSettingsWindow(p, {
      colorScheme,
      viewport: { width: 960, height: 680 },
      replies: {
        get_shortcut_info: { ok: { ...INFO, backend: "none", registered: false } },
        get_status: { ok: { ...STATUS, sink_injects: false } },
        get_update_status: { ok: { state: "idle" } },
      },
    });
    await p.page.waitForSelector(".vx-notice");
    await p.page.evaluate(() => document.fonts.ready);
    await p.page.screenshot({ path: join(SCREENSHOT_DIR, `general-${colorScheme}.png`), fullPage: true });
    expect(p.problems).toEqual([]);
  });
});
