// The shared controls and the style sheet in a real page: behaviour, computed
// styles, and screenshots of the sampler in both themes.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { HARNESS_DIR, type Harness, SCREENSHOT_DIR, type TestPage, newTestPage, startHarness } from "./support";

let h: Harness;
let p: TestPage;
beforeAll(async () => {
  h = await startHarness(HARNESS_DIR);
  p = await newTestPage(h);
});
afterAll(async () => {
  await h?.close();
});

const sampler = (options: Parameters<TestPage["load"]>[0] = {}) =>
  p.load({ ...options, query: { view: "sampler" } }).then(() => p.page.waitForSelector(".sampler"));
const changes = () => p.page.evaluate(() => (window as unknown as { __changes: unknown[] }).__changes);
const select = (label: string) => `.vx-select:has(> button[aria-label="${label}"])`;
const isOpen = (label: string) =>
  p.page.$eval(`button[aria-label="${label}"]`, (b) => ({
    expanded: b.getAttribute("aria-expanded"),
    open: b.classList.contains("is-open"),
    list: !!b.parentElement!.querySelector('[role="listbox"]'),
  }));
const OPEN = { expanded: "true", open: true, list: true };
const CLOSED = { expanded: "false", open: false, list: false };

describe("Select", () => {
  it("opens on its button, marks the chosen option, and closes on a second click", async () => {
    await sampler();
    const button = `button[aria-label="Pill position"]`;
    expect(await isOpen("Pill position")).toEqual(CLOSED);
    await p.page.click(button);
    expect(await isOpen("Pill position")).toEqual(OPEN);
    const options = await p.page.$$eval(`${select("Pill position")} [role=option]`, (els) =>
      els.map((el) => ({
        text: el.textContent,
        selected: el.getAttribute("aria-selected"),
        cls: el.className,
        check: !!el.querySelector(".vx-check svg"),
      })),
    );
    expect(options).toEqual([
      { text: "Top centredefault", selected: "true", cls: "vx-option is-active", check: true },
      { text: "Bottom centre", selected: "false", cls: "vx-option", check: false },
      { text: "Top right", selected: "false", cls: "vx-option", check: false },
      { text: "Bottom right", selected: "false", cls: "vx-option", check: false },
    ]);
    await p.page.click(button);
    expect(await isOpen("Pill position")).toEqual(CLOSED);
  });

  it("reports a choice, the chosen option included, and closes", async () => {
    await sampler();
    const button = `button[aria-label="Pill position"]`;
    await p.page.click(button);
    await p.page.click(`${select("Pill position")} [role=option]:has-text("Top centre")`);
    expect(await isOpen("Pill position")).toEqual(CLOSED);
    await p.page.click(button);
    // The press on an option must not close the list before the click lands.
    await p.page.click(`${select("Pill position")} [role=option]:has-text("Bottom right")`);
    expect(await isOpen("Pill position")).toEqual(CLOSED);
    expect(await p.page.textContent(`${button} .vx-select-label`)).toBe("Bottom right");
    expect(await changes()).toEqual([
      { control: "position", value: "top-center" },
      { control: "position", value: "bottom-right" },
    ]);
  });

  it("closes without a choice on a press outside it, or on Escape wherever the focus is", async () => {
    await sampler();
    const button = `button[aria-label="Pill position"]`;
    await p.page.click(button);
    await p.page.mouse.click(700, 20);
    expect(await isOpen("Pill position")).toEqual(CLOSED);

    await p.page.click(button);
    await p.page.focus('button[aria-label="Esc stops dictation"]');
    await p.page.keyboard.press("Escape");
    expect(await isOpen("Pill position")).toEqual(CLOSED);
    expect(await changes()).toEqual([]);
  });

  it("shows a value outside its options as it stands, with no option chosen", async () => {
    await sampler();
    expect(await p.page.textContent('button[aria-label="Microphone"] .vx-select-label')).toBe("USB Audio Device");
    await p.page.click('button[aria-label="Microphone"]');
    expect(await p.page.$$(`${select("Microphone")} .is-active`)).toHaveLength(0);
    expect(await p.page.$$(`${select("Microphone")} [aria-selected=true]`)).toHaveLength(0);
  });

  it("cannot be opened when disabled", async () => {
    await sampler();
    const button = 'button[aria-label="Unavailable"]';
    expect(await p.page.$eval(button, (b) => (b as HTMLButtonElement).disabled)).toBe(true);
    await p.page.click(button, { force: true });
    expect(await isOpen("Unavailable")).toEqual(CLOSED);
  });
});

describe("Switch and SegmentedControl", () => {
  it("a switch reports the opposite of its state and shows what its owner passes back", async () => {
    await sampler();
    const sw = 'button[aria-label="Start at login"]';
    expect(await p.page.getAttribute(sw, "aria-checked")).toBe("true");
    expect(await p.page.getAttribute(sw, "aria-disabled")).toBeNull();
    await p.page.click(sw);
    expect(await p.page.getAttribute(sw, "aria-checked")).toBe("false");
    await p.page.keyboard.press("Space");
    expect(await p.page.getAttribute(sw, "aria-checked")).toBe("true");
    expect(await changes()).toEqual([
      { control: "login", value: false },
      { control: "login", value: true },
    ]);
  });

  it("a disabled switch ignores clicks and keys but keeps the focus", async () => {
    await sampler();
    const sw = 'button[aria-label="Locked"]';
    expect(await p.page.getAttribute(sw, "aria-disabled")).toBe("true");
    expect(await p.page.$eval(sw, (b) => b.hasAttribute("disabled"))).toBe(false);
    // Forced: Playwright itself holds back clicks on aria-disabled elements.
    await p.page.click(sw, { force: true });
    await p.page.focus(sw);
    expect(await p.page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Locked");
    await p.page.keyboard.press("Enter");
    await p.page.keyboard.press("Space");
    expect(await p.page.getAttribute(sw, "aria-checked")).toBe("false");
    expect(await changes()).toEqual([]);
    const look = await p.page.$eval(sw, (b) => ({ opacity: getComputedStyle(b).opacity, cursor: getComputedStyle(b).cursor }));
    expect(look).toEqual({ opacity: "0.5", cursor: "default" });
  });

  it("a segmented control reports every press, the chosen segment included", async () => {
    await sampler();
    const seg = '[role=radiogroup][aria-label="Mode"]';
    await p.page.click(`${seg} [role=radio]:has-text("Toggle")`);
    await p.page.click(`${seg} [role=radio]:has-text("Hold")`);
    const state = await p.page.$$eval(`${seg} [role=radio]`, (els) =>
      els.map((el) => [el.textContent, el.getAttribute("aria-checked"), el.className]),
    );
    expect(state).toEqual([
      ["Toggle", "false", ""],
      ["Hold", "true", "is-on"],
    ]);
    expect(await changes()).toEqual([
      { control: "mode", value: "toggle" },
      { control: "mode", value: "hold" },
    ]);
  });
});

describe("LevelBars and Glyph", () => {
  const bars = (id: string) =>
    p.page.$eval(`#${id} .vx-level`, (level) => ({
      height: level.getBoundingClientRect().height,
      bars: [...level.querySelectorAll("i")].map((i) => {
        const box = i.getBoundingClientRect();
        return [box.height, box.width, i.className];
      }),
    }));

  it("draws each bar at its level, greying the quiet ones", async () => {
    await sampler();
    expect(await bars("bars-18")).toEqual({
      height: 20,
      bars: [
        [3, 3, "is-off"],
        [3, 3, ""],
        [9, 3, ""],
        [18, 3, ""],
      ],
    });
    const wide = await bars("bars-wide");
    expect(wide.height).toBe(28);
    expect(wide.bars.map(([height, width]) => [height, width])).toEqual([
      [3, 6],
      [8, 6],
      [17, 6],
      [25, 6],
      [17, 6],
      [8, 6],
      [3, 6],
    ]);
    expect(wide.bars.at(-1)![2]).toBe("is-off");
    const colours = await p.page.$$eval("#bars-18 i", (is) => is.map((i) => getComputedStyle(i).backgroundColor));
    expect(colours).toEqual(["rgb(214, 219, 216)", "rgb(11, 106, 94)", "rgb(11, 106, 94)", "rgb(11, 106, 94)"]);
  });

  it("draws an unknown icon as an empty 16 by 16 picture", async () => {
    await sampler();
    const glyph = await p.page.$eval("#unknown-glyph svg", (svg) => {
      const box = svg.getBoundingClientRect();
      return [box.width, box.height, svg.childElementCount];
    });
    expect(glyph).toEqual([16, 16, 0]);
  });
});

describe("style sheet", () => {
  const token = (selector: string, name: string) =>
    p.page.$eval(selector, (el, n) => getComputedStyle(el).getPropertyValue(n).trim(), name);

  it.each([
    ["light", "html", "#f5f6f4", "light"],
    ["dark", "html", "#151a19", "dark"],
    ["light", "#forced-dark", "#151a19", "dark"],
    ["dark", "#forced-light", "#f5f6f4", "light"],
    ["dark", "#forced-dark", "#151a19", "dark"],
  ] as const)("under a %s preference %s has the %s surface", async (scheme, selector, surface, colourScheme) => {
    await sampler({ colorScheme: scheme });
    expect(await token(selector, "--surface")).toBe(surface);
    expect(await p.page.$eval(selector, (el) => getComputedStyle(el).colorScheme)).toBe(colourScheme);
  });

  it("takes the ok colour from the theme it sits in", async () => {
    await sampler({ colorScheme: "light" });
    const success = await p.page.$eval("#forced-dark", (el) => {
      const probe = document.createElement("span");
      probe.style.color = "var(--success)";
      el.append(probe);
      return getComputedStyle(probe).color;
    });
    expect(success).toBe("rgb(88, 201, 183)");
  });

  it.each([
    ["reduce", [0, 0, 0, 0]],
    ["no-preference", [80, 140, 220, 1060]],
  ] as const)("with reduced motion %s the durations are %j ms", async (reducedMotion, durations) => {
    await sampler({ reducedMotion });
    const ms = (text: string) => (text.endsWith("ms") ? parseFloat(text) : Math.round(parseFloat(text) * 1000));
    const values = [];
    for (const name of ["--duration-instant", "--duration-fast", "--duration-medium", "--duration-caret-blink"]) {
      values.push(ms(await token("html", name)));
    }
    expect(values).toEqual(durations);
    const transition = await p.page.$eval('button[aria-label="Start at login"]', (b) => getComputedStyle(b).transitionDuration);
    expect(transition).toBe(reducedMotion === "reduce" ? "0s" : "0.22s");
  });

  it("draws a disabled primary button as a dashed outline that ignores the pointer", async () => {
    await sampler();
    const look = await p.page.$eval("#disabled-primary", (b) => {
      const s = getComputedStyle(b);
      return [s.borderStyle, s.backgroundColor, s.color, s.fontWeight, s.pointerEvents, s.cursor];
    });
    expect(look).toEqual(["dashed", "rgba(0, 0, 0, 0)", "rgb(82, 94, 90)", "500", "none", "default"]);
  });

  it.each([
    [720, "wrap"],
    [721, "nowrap"],
  ])("at a width of %i px rows %s", async (width, wrap) => {
    await sampler({ viewport: { width, height: 600 } });
    expect(await p.page.$eval(".vx-row", (r) => getComputedStyle(r).flexWrap)).toBe(wrap);
  });

  it("keeps a switch at 44 px beside a long title", async () => {
    await sampler({ viewport: { width: 480, height: 600 } });
    const sizes = await p.page.$eval('button[aria-label="Long row"]', (b) => {
      const title = b.parentElement!.querySelector(".vx-row-title")!.getBoundingClientRect();
      const box = b.getBoundingClientRect();
      return { width: box.width, height: box.height, titleWraps: title.height > 20, sameLine: box.top > title.top };
    });
    expect(sizes).toEqual({ width: 44, height: 24, titleWraps: true, sameLine: true });
  });

  it("draws the sampler in the embedded fonts", async () => {
    await sampler();
    await p.page.evaluate(() => document.fonts.ready);
    const loaded = await p.page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family.replace(/"/g, "")),
    );
    expect(new Set(loaded)).toEqual(new Set(["Atkinson Hyperlegible Next", "Atkinson Hyperlegible Mono"]));
    expect(p.problems).toEqual([]);
  });
});

describe("screenshots", () => {
  it.each(["light", "dark"] as const)("of the sampler in the %s theme", async (colorScheme) => {
    mkdirSync(SCREENSHOT_DIR, { recursive: true });
    await sampler({ colorScheme, viewport: { width: 760, height: 600 } });
    await p.page.evaluate(() => document.fonts.ready);
    await p.page.screenshot({ path: join(SCREENSHOT_DIR, `sampler-${colorScheme}.png`), fullPage: true });
    await p.page.click('button[aria-label="Pill position"]');
    await p.page.hover(`${select("Pill position")} [role=option]:has-text("Top right")`);
    const list = (await p.page.locator(`${select("Pill position")} [role=listbox]`).boundingBox())!;
    await p.page.screenshot({
      path: join(SCREENSHOT_DIR, `select-open-${colorScheme}.png`),
      clip: { x: list.x + list.width - 520, y: list.y - 70, width: 540, height: list.height + 90 },
    });
    expect(p.problems).toEqual([]);
  });
});
