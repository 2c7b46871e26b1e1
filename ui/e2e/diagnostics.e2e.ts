// The Diagnostics page in a real page behind the stand-in shell: the rows of
// a report, polling without pile-up, the log box and the microphone test.
import { describe, expect, it } from "vitest";
import {
  DIST_DIR,
  callsOf,
  drawn,
  loadSettingsWindow,
  pageForFile,
  pausePageClock,
  waitForCall,
  withOwnPage,
} from "./support";
import type { Diagnostics, ImeDiagnostics, ShortcutInfo } from "../shared/records";
import { SETTINGS, SHORTCUT_INFO } from "../testing/records";

const p = pageForFile(DIST_DIR);

const IME: ImeDiagnostics = {
  state: "ready",
  message: "Words go into the focused field through IBus.",
  warnings: [],
  engine: "running (pid 4242)",
  active: false,
  global_engine: "xkb:us::eng",
};

function report(fields: Partial<Diagnostics> = {}, ime: Partial<ImeDiagnostics> = {}, shortcut: Partial<ShortcutInfo> = {}): Diagnostics {
  return {
    version: "0.1.9",
    speech: "quorvane-core",
    sink: "ibus",
    sink_injects: true,
    ime: { ...IME, ...ime },
    engine: "not loaded",
    audio: "microphone",
    last_session: null,
    models_dir: "/home/sam/.local/share/quorvane/models",
    session_type: "wayland",
    gdk_backend: "(default)",
    shortcut: { ...SHORTCUT_INFO, ...shortcut },
    settings_path: "/home/sam/.config/quorvane/settings.json",
    log_path: "/home/sam/.local/state/quorvane/quorvane.log",
    history_path: "/home/sam/.local/share/quorvane/history.json",
    log: ["12:00:00.000 INFO quorvane: started"],
    ...fields,
  };
}

async function open(d: Diagnostics, status: { mic_test: boolean } | null = null, hold: string[] = []) {
  await loadSettingsWindow(p, {
    query: { page: "diagnostics" },
    hold,
    replies: {
      get_settings: { ok: SETTINGS },
      get_diagnostics: { ok: d },
      get_status: status === null ? { err: "no status" } : { ok: status },
    },
  });
  if (hold.length === 0) await p.page.waitForSelector(".diag-log");
}

const sub = (title: string) =>
  p.page.locator(".vx-row", { has: p.page.locator(".vx-row-title", { hasText: title }) }).locator(".vx-row-sub").textContent();

describe("report", () => {
  it.each([
    ["ready", "On", "vx-badge vx-badge--on", IME.message],
    ["starting", "Starting", "vx-badge", "Starting the Quorvane input method…"],
    ["unavailable", "Off", "vx-badge", "IBus is not running."],
  ] as const)("badges %s as %s", async (state, text, cls, message) => {
    await open(report({}, { state, message }));
    const badge = p.page.locator(".vx-badge");
    expect(await badge.textContent()).toBe(text);
    expect(await badge.getAttribute("class")).toBe(cls);
    expect(await sub("Quorvane typing")).toBe(message);
  });

  it("puts one note row per warning between typing and the engine row", async () => {
    await open(report({}, { warnings: ["IBus 1.5.26 is old.", "Another engine is set."] }));
    const titles = await p.page.locator(".settings-page .vx-group").first().locator(":scope .vx-list > .vx-row").evaluateAll((rows) =>
      rows.map((r) => (r.classList.contains("row-note") ? `note: ${r.textContent}` : r.querySelector(".vx-row-title")?.textContent)),
    );
    expect(titles).toEqual([
      "Quorvane typing",
      "note: IBus 1.5.26 is old.",
      "note: Another engine is set.",
      "IBus engine",
      "Text goes to",
    ]);
  });

  it.each([
    [
      "a current engine",
      report(),
      "Engine process running (pid 4242). Current IBus engine: xkb:us::eng. Quorvane is the IBus engine only while you dictate.",
    ],
    [
      "no current engine",
      report({}, { global_engine: "" }),
      "Engine process running (pid 4242). Quorvane is the IBus engine only while you dictate.",
    ],
  ])("describes the engine with %s", async (_, d, expected) => {
    await open(d);
    expect(await sub("IBus engine")).toBe(expected);
  });

  it.each([
    ["registered portal", { backend: "portal" }, "Desktop portal, Ctrl+Alt+Space"],
    ["x11 with a GNOME binding", { backend: "x11", gnome_binding: "<Control><Alt>space" }, "X11 key grab, Ctrl+Alt+Space; GNOME shortcut <Control><Alt>space"],
    ["failed portal", { backend: "portal", registered: false, error: "The portal refused." }, "Desktop portal: The portal refused."],
    ["no backend", { backend: "none", registered: false, error: null }, "Not registered"],
  ] as const)("reads the shortcut of a %s", async (_, shortcut, expected) => {
    await open(report({}, {}, shortcut as Partial<ShortcutInfo>));
    expect(await sub("Shortcut")).toBe(expected);
  });

  it("shows the sink, the model, the session and the paths", async () => {
    await open(report({ sink: "overlay-only (no input method)", sink_injects: false, engine: "loading base" }));
    expect(await sub("Text goes to")).toBe("The pill (copy to paste)");
    expect(await p.page.locator(".vx-row code.vx-mono").textContent()).toBe("overlay-only (no input method)");
    expect(await sub("Model")).toBe("loading base");
    expect(await sub("Last dictation")).toBe("None yet");
    expect(await sub("Level")).toBe("Input: microphone");
    expect(await sub("Display")).toBe("wayland, windows through GDK_BACKEND=(default)");
    expect(await p.page.locator(".diag-paths > *").allTextContents()).toEqual([
      "Settings",
      "/home/sam/.config/quorvane/settings.json",
      "Log",
      "/home/sam/.local/state/quorvane/quorvane.log",
      "Last dictations",
      "/home/sam/.local/share/quorvane/history.json",
      "Models",
      "/home/sam/.local/share/quorvane/models",
    ]);
    expect(await p.page.locator(".about-line").textContent()).toBe(
      "Quorvane 0.1.9. Everything runs on this computer; nothing you say leaves it. Built with open-source software and models: third-party licences.",
    );
    await p.page.getByRole("button", { name: "third-party licences" }).click();
    await waitForCall(p, "open_licenses");
  });

  it("shows nothing before the first answer", async () => {
    await open(report(), null, ["get_diagnostics"]);
    await waitForCall(p, "get_diagnostics");
    expect(await p.page.locator(".settings-page > *").allTextContents()).toEqual(["Diagnostics"]);
    await p.release("get_diagnostics");
    await p.page.waitForSelector(".diag-log");
  });
});

describe("log", () => {
  it("shows the last 60 of 400 lines and copies all of them", async () => {
    const log = Array.from({ length: 400 }, (_, i) => `line ${i}`);
    await open(report({ log }));
    expect(await p.page.locator(".diag-log").textContent()).toBe(log.slice(340).join("\n"));
    await p.page.evaluate(() => {
      const w = window as unknown as { __copied: string[] };
      w.__copied = [];
      Object.defineProperty(navigator.clipboard, "writeText", { value: async (t: string) => void w.__copied.push(t) });
    });
    await p.page.getByRole("button", { name: "Copy log" }).click();
    await p.page.getByRole("button", { name: "Copied" }).waitFor();
    expect(await p.page.evaluate(() => (window as unknown as { __copied: string[] }).__copied)).toEqual([log.join("\n")]);
  });

  it("says so when there are no lines, and keeps Copy log when the write fails", async () => {
    await open(report({ log: [] }));
    expect(await p.page.locator(".diag-log").textContent()).toBe("No log lines yet.");
    await p.page.evaluate(() => {
      const w = window as unknown as { __refused: number };
      w.__refused = 0;
      Object.defineProperty(navigator.clipboard, "writeText", {
        value: async () => {
          w.__refused++;
          throw new Error("denied");
        },
      });
    });
    await p.page.getByRole("button", { name: "Copy log" }).click();
    await p.page.waitForFunction(() => (window as unknown as { __refused: number }).__refused === 1);
    await drawn(p);
    expect(await p.page.locator(".settings-page .group-head button").textContent()).toBe("Copy log");
  });
});

describe("microphone test", () => {
  const heights = () => p.page.locator(".diag-meter .vx-level i").evaluateAll((bars) => bars.map((b) => (b as HTMLElement).style.height));

  it("keeps the 24 bars at rest while the test is off, and follows the levels while it runs", async () => {
    await open(report(), { mic_test: false });
    await p.emit("quorvane://level", { level: 1 });
    expect(await heights()).toEqual(new Array(24).fill("3px"));
    await p.page.getByRole("button", { name: "Test" }).click();
    await waitForCall(p, "mic_test");
    expect(callsOf(await p.calls(), "mic_test").map((c) => c.args)).toEqual([{ on: true }]);
    await p.emit("quorvane://state", { mic_test: true });
    await p.page.getByRole("button", { name: "Stop" }).waitFor();
    await p.emit("quorvane://level", { level: 0.5 });
    await p.page.waitForFunction(() => {
      const bars = [...document.querySelectorAll<HTMLElement>(".diag-meter .vx-level i")];
      return bars.length === 24 && bars[23].style.height === "10px" && bars[22].style.height === "20px";
    });
    await p.page.getByRole("button", { name: "Stop" }).click();
    await p.page.waitForFunction(() => (window as unknown as { __stub: { calls: { cmd: string }[] } }).__stub.calls.filter((c) => c.cmd === "mic_test").length === 2);
    expect(callsOf(await p.calls(), "mic_test").map((c) => c.args)).toEqual([{ on: true }, { on: false }]);
  });

  it.each([true, false])("stops the test when the page goes away (test running: %s)", async (running) => {
    await open(report(), { mic_test: running });
    await p.page.getByRole("button", { name: "General" }).click();
    await waitForCall(p, "mic_test");
    expect(callsOf(await p.calls(), "mic_test").map((c) => c.args)).toEqual([{ on: false }]);
  });
});

describe("polling", () => {
  it("asks every 2 s, skips ticks while an answer is out, and stops with the page", async () => {
    await withOwnPage(async (c) => {
      await pausePageClock(c);
      await loadSettingsWindow(c, {
        query: { page: "diagnostics" },
        hold: ["get_diagnostics"],
        replies: { get_settings: { ok: SETTINGS }, get_diagnostics: { ok: report() } },
      });
      await waitForCall(c, "get_diagnostics");
      const asked = async () => callsOf(await c.calls(), "get_diagnostics").length;
      await c.page.clock.runFor(7000);
      expect(await asked()).toBe(1);
      await c.release("get_diagnostics");
      await c.page.waitForSelector(".diag-log");
      await c.page.clock.runFor(2000);
      expect(await asked()).toBe(2);
      await c.page.clock.runFor(2000);
      expect(await asked()).toBe(3);
      await c.reply("get_diagnostics", { ok: report({ engine: "base (loaded in 1.2 s)" }) });
      await c.page.clock.runFor(2000);
      await c.page.getByText("base (loaded in 1.2 s)").waitFor();
      // A failed answer keeps the last report.
      await c.reply("get_diagnostics", { err: "busy" });
      await c.page.clock.runFor(2000);
      expect(await asked()).toBe(5);
      await c.page.getByText("base (loaded in 1.2 s)").waitFor();
      await c.page.getByRole("button", { name: "General" }).click();
      await c.page.clock.runFor(6000);
      expect(await asked()).toBe(5);
    });
  });
});
