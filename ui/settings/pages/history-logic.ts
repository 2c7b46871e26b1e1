// The History page's time line and keep options, free of React.
import { HISTORY_BLOCK } from "../../shared/feed-logic";

const DAY_MS = 86_400_000;

function midnight(ms: number): number {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// Formatters by locale and form: making one takes longer than formatting
// with it, and the page formats each entry it draws.
const formatters = new Map<string, Intl.DateTimeFormat>();
function formatted(ms: number, locale: string | undefined, options: Intl.DateTimeFormatOptions): string {
  const key = `${locale ?? ""} ${JSON.stringify(options)}`;
  let format = formatters.get(key);
  if (!format) formatters.set(key, (format = new Intl.DateTimeFormat(locale, options)));
  return format.format(ms);
}

export function formatHistoryTime(startedAtMs: number, nowMs: number = Date.now(), locale?: string): string {
  const time = formatted(startedAtMs, locale, { hour: "numeric", minute: "2-digit" });
  // Rounded, so that a 23- or 25-hour day still counts as one.
  const days = Math.round((midnight(nowMs) - midnight(startedAtMs)) / DAY_MS);
  if (days === 0) return `Today ${time}`;
  if (days === 1) return `Yesterday ${time}`;
  const otherYear = new Date(startedAtMs).getFullYear() !== new Date(nowMs).getFullYear();
  const date = formatted(startedAtMs, locale, {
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

// The height an entry is given before its block was ever drawn.
export const ENTRY_HEIGHT_GUESS = 92;


// How many of `matched` entries block b holds.
export function blockSize(matched: number, b: number): number {
  return Math.max(0, Math.min(HISTORY_BLOCK, matched - b * HISTORY_BLOCK));
}

// The height of each block of `matched` entries: as drawn, else as many
// entries as it holds at `perEntry` pixels. The caller keeps perEntry fixed
// once set: a new guess for all blocks would move what is on screen.
export function blockHeights(matched: number, measured: ReadonlyMap<number, number>, perEntry: number): number[] {
  const count = Math.ceil(matched / HISTORY_BLOCK);
  return Array.from({ length: count }, (_, b) => measured.get(b) ?? blockSize(matched, b) * perEntry);
}

// The blocks to draw when the screen shows `screen` pixels from `top` of the
// list on (top may be negative: the list starts lower): those on it and a
// screen's worth on either side. [0, 0] for no blocks.
export function drawnBlocks(heights: readonly number[], top: number, screen: number): [number, number] {
  if (heights.length === 0) return [0, 0];
  const from = top - screen;
  const to = top + 2 * screen;
  let y = 0;
  let first = -1;
  let last = heights.length - 1;
  for (let b = 0; b < heights.length; b++) {
    if (first < 0 && y + heights[b] > from) first = b;
    if (y > to) {
      last = b - 1;
      break;
    }
    y += heights[b];
  }
  if (first < 0) first = heights.length - 1;
  return [first, Math.max(first, last)];
}
