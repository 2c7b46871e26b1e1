import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Store } from "../shared/feed-logic";
import type { ModelEntry, ModelProgress } from "../shared/records";
import { FakeBridge } from "../testing/fake-bridge";
import { microphoneStore } from "./microphone";
import {
  LEVEL_CHECK_START,
  type LevelCheck,
  autoDownload,
  checkLevel,
  deviceOptions,
  micError,
  modelBlock,
} from "./onboarding-logic";

describe("device options", () => {
  it("leave out the empty name and the listed default, after the system default", () => {
    expect(deviceOptions(["default", "", "USB Mic", "pulse"])).toEqual([
      { value: "", label: "Default: system microphone" },
      { value: "USB Mic", label: "USB Mic" },
      { value: "pulse", label: "pulse" },
    ]);
  });

  it.each([
    ["Microphone access is off", "denied"],
    ["dictation is running", "open"],
    ["audio: input device `USB` not found", "open"],
  ])("the failure %j reads as %s", (text, kind) => {
    expect(micError(text)).toBe(kind);
  });
});

describe("level check", () => {
  const run = (levels: number[], from: LevelCheck = LEVEL_CHECK_START) => levels.reduce(checkLevel, from);
  const loud = (n: number) => new Array<number>(n).fill(0.3);

  it.each([
    ["twelve loud levels do not pass", loud(12), { counter: 12, passed: false }],
    ["the thirteenth does", loud(13), { counter: 13, passed: true }],
    ["a quiet level after five loud ones leaves 4", [...loud(5), 0.1], { counter: 4, passed: false }],
    ["a counter at 0 stays 0 on quiet levels", [0.1, 0, 0.25], { counter: 0, passed: false }],
    ["0.25 itself is not loud", [...loud(2), 0.25], { counter: 1, passed: false }],
  ])("%s", (_name, levels, expected) => {
    expect(run(levels)).toEqual(expected);
  });

  it("stays passed through any later levels", () => {
    expect(run(new Array<number>(40).fill(0), run(loud(13))).passed).toBe(true);
  });
});

const model = (id: string, installed: boolean): ModelEntry => ({
  id,
  name: id,
  languages: "English",
  size_bytes: 1,
  speed_label: "Fast on CPU",
  recommended: false,
  installed,
  partial_bytes: 0,
  notes: "",
});

describe("download without being asked", () => {
  const models = [model("en", false), model("eu", true)];
  it.each([
    ["the chosen model when it is missing", "en", null, "en"],
    ["nothing when the chosen one is installed", "eu", null, null],
    ["nothing for a model that is not listed", "gone", null, null],
    ["nothing once one was started", "en", "en", null],
    ["nothing before the list arrives", "en", null, null, []],
  ] as const)("%s", (_name, chosen, started, expected, list: readonly ModelEntry[] = models) => {
    expect(autoDownload(list, chosen, started)).toBe(expected);
  });
});

describe("what holds the model step", () => {
  const models = [model("en", false), model("eu", true)];
  const state = (s: ModelProgress["state"]): ModelProgress => ({
    id: "en",
    downloaded_bytes: 0,
    total_bytes: 1,
    state: s,
    error: s === "error" ? "download failed: x" : null,
  });
  it.each([
    ["an installed choice holds nothing, whatever another download did", "eu", "error", null],
    ["a running download is waited for", "en", "downloading", "Waiting for download"],
    ["a failed one is not", "en", "error", "Download failed"],
    ["a cancelled one waits for the user's next download", "en", "cancelled", "Waiting for download"],
    ["no download yet", "en", null, "Waiting for download"],
    ["a model that is not listed", "gone", null, "Waiting for download"],
  ] as const)("%s", (_name, chosen, last, expected) => {
    const progress: Record<string, ModelProgress> = last === null ? {} : { en: state(last) };
    expect(modelBlock(models, progress, chosen)).toBe(expected);
  });
});

describe("microphone test", () => {
  // The timers are fake here, so the promise callbacks are let run by hand.
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function setup() {
    const bridge = new FakeBridge();
    let ring = [0, 0, 0];
    const readers = new Set<() => void>();
    const rings: Store<number[]> = {
      getSnapshot: () => ring,
      subscribe(onChange) {
        readers.add(onChange);
        return () => readers.delete(onChange);
      },
    };
    const level = (value: number) => {
      ring = [...ring.slice(1), value];
      for (const reader of readers) reader();
    };
    const mic = microphoneStore(bridge, rings);
    const stop = mic.subscribe(() => {});
    const sent = () => bridge.calls.map((c) => `${c.cmd} ${JSON.stringify(c.args)}`);
    return { bridge, mic, level, stop, sent };
  }

  it("a restart turns the test off before on, and a stop with nothing running sends nothing", () => {
    const { mic, sent } = setup();
    mic.stop();
    mic.start();
    mic.start();
    mic.stop();
    mic.stop();
    expect(sent()).toEqual([
      'mic_test {"on":true}',
      'mic_test {"on":false}',
      'mic_test {"on":true}',
      'mic_test {"on":false}',
    ]);
  });

  it("drops the failure and the quiet timer of a test that was restarted", async () => {
    const { bridge, mic } = setup();
    mic.start();
    const first = bridge.next("mic_test");
    vi.advanceTimersByTime(3000);
    mic.start();
    first.reject("dictation is running");
    await settle();
    vi.advanceTimersByTime(3000);
    expect(mic.getSnapshot()).toMatchObject({ error: null, quiet: false });
    vi.advanceTimersByTime(2000);
    expect(mic.getSnapshot().quiet).toBe(true);
    bridge.pending("mic_test").at(-1)!.reject("Microphone access is off");
    await settle();
    expect(mic.getSnapshot().error).toBe("denied");
  });

  it("counts levels only while a test runs and keeps the count across tests", () => {
    const { mic, level } = setup();
    level(0.9);
    expect(mic.getSnapshot().check.counter).toBe(0);
    mic.start();
    level(0.9);
    level(0.9);
    mic.stop();
    level(0.9);
    mic.start();
    level(0.9);
    expect(mic.getSnapshot()).toMatchObject({ ring: [0.9, 0.9, 0.9], check: { counter: 3, passed: false } });
  });
});
