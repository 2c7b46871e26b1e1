// The microphone step's test as an external store: the level ring, the level
// check, the test's failure and the quiet flag. The view starts a test when
// the step shows and on every restart, and stops it when that ends.
import type { FeedBridge } from "../shared/feed-logic";
import { type Store, liveStore } from "../shared/feed-logic";
import { LEVEL_CHECK_START, type LevelCheck, type MicError, QUIET_AFTER_MS, checkLevel, micError } from "./onboarding-logic";

export interface MicrophoneSnapshot {
  ring: readonly number[];
  check: LevelCheck;
  error: MicError;
  quiet: boolean;
}

export interface MicrophoneStore extends Store<MicrophoneSnapshot> {
  start(): void;
  stop(): void;
}

export function microphoneStore(bridge: FeedBridge, ring: Store<number[]>): MicrophoneStore {
  // Each start makes a new run; answers and timers of an older run are dropped.
  let run = 0;
  let running = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const store = liveStore<MicrophoneSnapshot>(
    { ring: ring.getSnapshot(), check: LEVEL_CHECK_START, error: null, quiet: false },
    (set) =>
      ring.subscribe(() => {
        const levels = ring.getSnapshot();
        const now = store.getSnapshot();
        const check = running ? checkLevel(now.check, levels[levels.length - 1] ?? 0) : now.check;
        set({ ...now, ring: levels, check });
      }),
  );
  const change = (part: Partial<MicrophoneSnapshot>) => store.set({ ...store.getSnapshot(), ...part });

  const stop = () => {
    if (!running) return;
    running = false;
    run++;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    bridge.callCommand("mic_test", { on: false }).catch(() => {});
  };

  const start = () => {
    stop();
    running = true;
    const mine = ++run;
    change({ error: null, quiet: false });
    timer = setTimeout(() => {
      if (mine === run) change({ quiet: true });
    }, QUIET_AFTER_MS);
    bridge.callCommand("mic_test", { on: true }).catch((e) => {
      if (mine === run) change({ error: micError(e) });
    });
  };

  return { ...store, start, stop };
}
