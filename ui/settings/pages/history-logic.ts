// The History page's time line and keep options, free of React.

const DAY_MS = 86_400_000;

function midnight(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

export function formatHistoryTime(startedAtMs: number, nowMs: number = Date.now(), locale?: string): string {
  const time = new Date(startedAtMs).toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" });
  // Rounded, so that a 23- or 25-hour day still counts as one.
  const days = Math.round((midnight(nowMs) - midnight(startedAtMs)) / DAY_MS);
  if (days === 0) return `Today ${time}`;
  if (days === 1) return `Yesterday ${time}`;
  const otherYear = new Date(startedAtMs).getFullYear() !== new Date(nowMs).getFullYear();
  const date = new Date(startedAtMs).toLocaleDateString(locale, {
    weekday: "short",
    day: "numeric",
    month: "short",
    ...(otherYear ? { year: "numeric" } : {}),
  });
  return `${date}, ${time}`;
}

export type KeepOption = "0" | "10" | "20" | "50" | "100" | "forever";

export const keepOptions: readonly { value: KeepOption; label: string }[] = [
  { value: "0", label: "Off" },
  { value: "10", label: "Last 10" },
  { value: "20", label: "Last 20" },
  { value: "50", label: "Last 50" },
  { value: "100", label: "Last 100" },
  { value: "forever", label: "Forever" },
];

export function keepOption(keep: number | null): string {
  return keep === null ? "forever" : String(keep);
}

export function keepSetting(option: string): number | null {
  return option === "forever" ? null : Number(option);
}
