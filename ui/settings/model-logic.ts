// What a model card shows of its download.
import { megabytes } from "../shared/format";
import type { ModelEntry, ModelProgress } from "../shared/records";

const RUNNING: ReadonlySet<string> = new Set(["downloading", "verifying", "extracting"]);

export function isBusy(progress: ModelProgress | undefined): boolean {
  return progress !== undefined && RUNNING.has(progress.state);
}

export function percent(progress: ModelProgress | undefined): number {
  if (!progress) return 0;
  return Math.round((progress.downloaded_bytes / Math.max(1, progress.total_bytes)) * 100);
}

export function progressText(progress: ModelProgress): string {
  if (progress.state === "verifying") return "Checking the file";
  if (progress.state === "extracting") return "Unpacking";
  return `${megabytes(progress.downloaded_bytes)} of ${megabytes(progress.total_bytes)}, ${percent(progress)}%`;
}

// The first listed model whose last download ended in error.
export function failedModel(models: readonly ModelEntry[], progress: Record<string, ModelProgress>): string | null {
  return models.find((model) => progress[model.id]?.state === "error")?.id ?? null;
}
