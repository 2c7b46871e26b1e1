// The first-run wizard's rules, free of React: the microphone choices, the
// level check, the quiet hint, when the model step waits and what to download
// by itself.
import type { SelectOption } from "../shared/controls";
import type { ModelEntry, ModelProgress } from "../shared/records";

export const STEPS = 5;

export type MicError = "denied" | "open" | null;

export function deviceOptions(names: readonly string[]): SelectOption<string>[] {
  return [
    { value: "", label: "Default: system microphone" },
    ...names.filter((name) => name !== "" && name !== "default").map((name) => ({ value: name, label: name })),
  ];
}

// Only a shell that reports this text means the system refused the microphone.
export function micError(failure: unknown): MicError {
  return failure === "Microphone access is off" ? "denied" : "open";
}

export interface LevelCheck {
  counter: number;
  passed: boolean;
}

export const LEVEL_CHECK_START: LevelCheck = { counter: 0, passed: false };

const LOUD = 0.25;
const LOUD_NEEDED = 12;

// One new level: loud ones count up, others down to 0; passing is for good.
export function checkLevel(check: LevelCheck, level: number): LevelCheck {
  if (check.passed) return check;
  const counter = level > LOUD ? check.counter + 1 : Math.max(0, check.counter - 1);
  return { counter, passed: counter > LOUD_NEEDED };
}

export const QUIET_AFTER_MS = 5000;
const QUIET_LEVEL = 0.15;

export function showQuietHint(quiet: boolean, ring: readonly number[]): boolean {
  return quiet && ring.every((level) => level < QUIET_LEVEL);
}

function modelReady(models: readonly ModelEntry[], modelId: string): boolean {
  return models.some((model) => model.id === modelId && model.installed);
}

// What holds the model step: nothing once the chosen model is installed; a
// failed download is not something to wait for.
export function modelBlock(
  models: readonly ModelEntry[],
  progress: Record<string, ModelProgress>,
  modelId: string,
): string | null {
  if (modelReady(models, modelId)) return null;
  return progress[modelId]?.state === "error" ? "Download failed" : "Waiting for download";
}

// The model to download without being asked: the chosen one when it is listed
// and not installed, and only while the view has started none this way.
export function autoDownload(models: readonly ModelEntry[], modelId: string, started: string | null): string | null {
  if (started !== null) return null;
  const chosen = models.find((model) => model.id === modelId);
  return chosen && !chosen.installed ? chosen.id : null;
}
