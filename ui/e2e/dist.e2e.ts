// The product page, as built into dist/, behind the stand-in shell.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { SETTINGS } from "../testing/records";
import { DIST_DIR, type Harness, type TestPage, newTestPage, startHarness } from "./support";

let h: Harness;
let p: TestPage;
beforeAll(async () => {
  h = await startHarness(DIST_DIR);
  p = await newTestPage(h);
});
afterAll(async () => {
  await h?.close();
});

const rendered = () => p.page.$$eval("#root > *", (els) => els.length);

describe("surface by window label", () => {
  it.each([
    ["settings", ".settings-window"],
    ["onboarding", ".onboarding-window"],
    ["overlay", ".overlay-root"],
    ["write-like-me", ".onboarding-window"],
    ["Settings", null],
    ["constructor", null],
    ["", null],
    ["quick-note", null],
  ])("label %j renders %s", async (label, surface) => {
    await p.load({ label, replies: { get_settings: { ok: SETTINGS }, get_transcript: { ok: { committed: "", tentative: "" } } } });
    if (surface) await p.page.waitForSelector(`#root > ${surface}`, { state: "attached" });
    expect(await p.page.getAttribute("html", "data-surface")).toBe(label);
    expect(await rendered()).toBe(surface === null ? 0 : 1);
    expect(p.problems).toEqual([]);
  });

  it("renders nothing when the shell gave no label", async () => {
    await p.load({});
    expect(await p.page.getAttribute("html", "data-surface")).toBe("");
    expect(await rendered()).toBe(0);
    expect(p.problems).toEqual([]);
  });
});

describe("under the content security policy", () => {
  it("runs the page's own script and refuses an inline one", async () => {
    const response = p.page.waitForResponse((r) => r.url().includes("/?"));
    await p.load({ label: "settings" });
    expect((await response).headers()["content-security-policy"]).toBe(h.server.policy);
    expect(h.server.policy).toMatch(/; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/);
    await p.page.waitForSelector(".settings-window", { state: "attached" });
    await p.page.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inline = true";
      document.head.append(s);
    });
    expect(await p.page.evaluate(() => (window as unknown as { __inline?: boolean }).__inline)).toBeUndefined();
    expect(p.problems.some((m) => m.includes("policy violation: script-src"))).toBe(true);
  });

  it("loads the four fonts from the application's origin", async () => {
    await p.load({ label: "settings" });
    const faces = await p.page.evaluate(async () => {
      const all = [...document.fonts];
      await Promise.all(all.map((f) => f.load().catch(() => f)));
      return all
        .map((f) => {
          const subset = f.unicodeRange.includes("U+100-2BA") ? "latin-ext" : "latin";
          return `${f.family.replace(/"/g, "")} ${subset} ${f.status}`;
        })
        .sort();
    });
    expect(faces).toEqual([
      "Atkinson Hyperlegible Mono latin loaded",
      "Atkinson Hyperlegible Mono latin-ext loaded",
      "Atkinson Hyperlegible Next latin loaded",
      "Atkinson Hyperlegible Next latin-ext loaded",
    ]);
    const font = await p.page.evaluate(() => getComputedStyle(document.body).fontFamily);
    expect(font).toBe('"Atkinson Hyperlegible Next", "Adwaita Sans", Cantarell, system-ui, sans-serif');
    expect(p.problems).toEqual([]);
  });
});
