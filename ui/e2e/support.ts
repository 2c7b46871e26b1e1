// Browser, server and stand-in bridge for the page tests.
import { resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { type Browser, type BrowserContext, type BrowserContextOptions, type Page, chromium } from "playwright-core";
import { afterAll, beforeAll } from "vitest";
import { SETTINGS } from "../testing/records";
import { type PageServer, startServer } from "./server";

const here = fileURLToPath(new URL(".", import.meta.url));
export const UI_DIR = resolve(here, "..");
export const DIST_DIR = resolve(here, "../../dist");
export const HARNESS_DIR = resolve(here, "../.harness-dist");
export const SCREENSHOT_DIR = process.env.QUORVANE_UI_SCREENSHOTS ?? resolve(here, "../.screenshots");
export const CHROMIUM = process.env.QUORVANE_CHROMIUM ?? "/usr/bin/chromium";

export interface Harness {
  browser: Browser;
  server: PageServer;
  close(): Promise<void>;
}

export async function startHarness(dir: string): Promise<Harness> {
  // Playwright gives each launch a new empty profile of its own.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  const server = await startServer(dir);
  return {
    browser,
    server,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

export type Reply = { ok: unknown } | { err: string };

export interface StubConfig {
  // The window label; none leaves __QUORVANE_WINDOW__ unset.
  label?: string;
  // Commands whose replies wait until the test releases them.
  hold?: string[];
  // Replies by command name; every other command answers {ok: null}.
  replies?: Record<string, Reply>;
  // Commands the test answers from its arguments (TestPage.answer).
  answered?: string[];
  // Globals the shell's initialization script sets before the page runs.
  globals?: Record<string, unknown>;
}

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

// Runs in the page before any of its scripts: the label and a script message
// handler that records each call and answers from the configuration, which
// the test passes in the query parameter "stub".
function installStub() {
  const param = new URLSearchParams(location.search).get("stub");
  const config: StubConfig = param ? JSON.parse(param) : {};
  type Waiting = { cmd: string; go: () => void };
  const replies: Record<string, unknown> = { ...(config.replies ?? {}) };
  const held = new Set(config.hold ?? []);
  const answered = new Set(config.answered ?? []);
  const waiting: Waiting[] = [];
  const calls: { cmd: string; args: unknown }[] = [];
  const w = window as unknown as Record<string, unknown>;
  if (config.label !== undefined) w.__QUORVANE_WINDOW__ = { label: config.label };
  Object.assign(w, config.globals ?? {});
  const stub = {
    // Calls the test's answers are still on their way for.
    answering: 0,
    calls,
    setReply(cmd: string, reply: unknown) {
      replies[cmd] = reply;
    },
    release(cmd: string) {
      held.delete(cmd);
      for (const entry of waiting.splice(0)) {
        if (entry.cmd === cmd) entry.go();
        else waiting.push(entry);
      }
    },
  };
  w.__stub = stub;
  w.webkit = {
    messageHandlers: {
      quorvane: {
        postMessage(message: { cmd: string; args: unknown }) {
          calls.push(JSON.parse(JSON.stringify(message)));
          return new Promise((resolve) => {
            const answer = w.__stubAnswer as (cmd: string, args: unknown) => Promise<unknown>;
            const go = answered.has(message.cmd)
              ? () => {
                  stub.answering++;
                  answer(message.cmd, message.args ?? {}).then((reply) => {
                    stub.answering--;
                    resolve(reply);
                  });
                }
              : () => resolve(JSON.parse(JSON.stringify(replies[message.cmd] ?? { ok: null })));
            if (held.has(message.cmd)) waiting.push({ cmd: message.cmd, go });
            else go();
          });
        },
      },
    },
  };
  document.addEventListener("securitypolicyviolation", (e) => {
    console.error(`policy violation: ${e.violatedDirective} ${e.blockedURI}`);
  });
}

export interface LoadOptions extends StubConfig {
  // Query parameters for the page itself (the harness's view).
  query?: Record<string, string>;
  colorScheme?: "light" | "dark";
  reducedMotion?: "reduce" | "no-preference";
  viewport?: { width: number; height: number };
}

// One browser page per test file, loaded anew for each test.
export interface TestPage {
  page: Page;
  // Console errors, page errors, failed requests and policy violations since
  // the last load.
  problems: string[];
  load(options: LoadOptions): Promise<void>;
  calls(): Promise<Call[]>;
  emit(event: string, payload: unknown): Promise<void>;
  // Changes the answer to later calls of a command.
  reply(cmd: string, reply: Reply): Promise<void>;
  // Answers the held calls of a command, and later ones at once.
  release(cmd: string): Promise<void>;
  // From the next load on, answers a command by its arguments, in the test.
  answer(cmd: string, answer: (args: Record<string, unknown>) => Reply): void;
  close(): Promise<void>;
}

export async function newTestPage(h: Harness, contextOptions: BrowserContextOptions = {}): Promise<TestPage> {
  const context: BrowserContext = await h.browser.newContext(contextOptions);
  await context.addInitScript(installStub);
  const answers = new Map<string, (args: Record<string, unknown>) => Reply>();
  await context.exposeBinding("__stubAnswer", (_source, cmd: string, args: Record<string, unknown>) =>
    answers.get(cmd)?.(args) ?? { ok: null },
  );
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(`console: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
  return {
    page,
    problems,
    async load(options) {
      // Lets the last page finish its fonts: a request the new load aborts
      // would count as a problem of the new page.
      await page.evaluate(() => document.fonts.ready).catch(() => {});
      problems.length = 0;
      await page.emulateMedia({
        colorScheme: options.colorScheme ?? "light",
        reducedMotion: options.reducedMotion ?? "no-preference",
      });
      await page.setViewportSize(options.viewport ?? { width: 800, height: 600 });
      const { label, hold, replies, globals } = options;
      const answered = [...answers.keys()];
      const stub = JSON.stringify({ label, hold, replies, globals, answered });
      const query = new URLSearchParams({ ...options.query, stub });
      await page.goto(`${h.server.url}/?${query}`);
    },
    calls: () => page.evaluate(() => (window as unknown as { __stub: { calls: Call[] } }).__stub.calls),
    emit: (event, payload) =>
      page.evaluate(
        ([e, p]) => (window as unknown as { __quorvaneEvent: (n: string, j: string) => void }).__quorvaneEvent(e, p),
        [event, JSON.stringify(payload)] as const,
      ),
    reply: (cmd, reply) =>
      page.evaluate(
        ([c, r]) => (window as unknown as { __stub: { setReply(c: string, r: unknown): void } }).__stub.setReply(c, r),
        [cmd, reply] as const,
      ),
    release: (cmd) =>
      page.evaluate((c) => (window as unknown as { __stub: { release(c: string): void } }).__stub.release(c), cmd),
    answer: (cmd, answer) => {
      answers.set(cmd, answer);
    },
    close: () => context.close(),
  };
}

// Waits until the page has sent the command.
export async function waitForCall(p: TestPage, cmd: string): Promise<void> {
  await p.page.waitForFunction(
    (c) => (window as unknown as { __stub: { calls: Call[] } }).__stub.calls.some((call) => call.cmd === c),
    cmd,
  );
}

// Waits until the test has answered every call it answers.
export async function answered(p: TestPage): Promise<void> {
  await p.page.waitForFunction(() => (window as unknown as { __stub: { answering: number } }).__stub.answering === 0);
}

// Waits until the page has asked the shell to send it an event.
export async function waitForListen(p: TestPage, event: string): Promise<void> {
  await p.page.waitForFunction(
    (e) =>
      (window as unknown as { __stub: { calls: Call[] } }).__stub.calls.some(
        (call) => call.cmd === "plugin:event|listen" && call.args.event === e,
      ),
    event,
  );
}

// Waits until the page has drawn two more frames. What the events and
// replies it has had would change, observers' reports included, has happened
// by then: a check that nothing changed needs no guess of a time.
export async function drawn(p: TestPage): Promise<void> {
  await p.page.evaluate(
    () => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))),
  );
}

export function callsOf(calls: Call[], cmd: string): Call[] {
  return calls.filter((call) => call.cmd === cmd);
}

// The browser and the page of one test file: started before its first test,
// closed after its last. The page's members are read when a test runs.
export function pageForFile(dir: string, contextOptions: BrowserContextOptions = {}): TestPage {
  let h: Harness | undefined;
  let current: TestPage | undefined;
  beforeAll(async () => {
    h = await startHarness(dir);
    current = await newTestPage(h, contextOptions);
  });
  afterAll(async () => {
    await h?.close();
  });
  const page = () => {
    if (!current) throw new Error("the test page is not open");
    return current;
  };
  return {
    get page() {
      return page().page;
    },
    get problems() {
      return page().problems;
    },
    load: (options) => page().load(options),
    calls: () => page().calls(),
    emit: (event, payload) => page().emit(event, payload),
    reply: (cmd, reply) => page().reply(cmd, reply),
    release: (cmd) => page().release(cmd),
    answer: (cmd, answer) => page().answer(cmd, answer),
    close: () => page().close(),
  };
}

// A browser and a page of their own for one test (one that installs a fake
// clock before its first load), closed when the test ends.
export async function withOwnPage(
  test: (c: TestPage) => Promise<void>,
  contextOptions: BrowserContextOptions = {},
): Promise<void> {
  const h = await startHarness(DIST_DIR);
  try {
    await test(await newTestPage(h, contextOptions));
  } finally {
    await h.close();
  }
}

// Stops the page's clock before its first load: from then on it moves only
// by runFor. It runs from the install until the pause lands, which a busy
// machine can deliver seconds late, and a pause cannot go back: it is set an
// hour past the start.
export async function pausePageClock(p: TestPage): Promise<void> {
  const start = Date.parse("2026-01-14T09:00:00Z");
  await p.page.clock.install({ time: start });
  await p.page.clock.pauseAt(start + 3_600_000);
}

// The settings window with the default settings, version 0.1.9 and the given
// further replies.
export async function loadSettingsWindow(p: TestPage, options: LoadOptions = {}): Promise<void> {
  await p.load({
    label: "settings",
    ...options,
    replies: { get_settings: { ok: SETTINGS }, "plugin:app|version": { ok: "0.1.9" }, ...options.replies },
  });
  await p.page.waitForSelector(".settings-window");
}
