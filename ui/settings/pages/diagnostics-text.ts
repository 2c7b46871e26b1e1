// The Diagnostics page's sentences, free of React.
import type { Diagnostics, ImeDiagnostics, ShortcutInfo } from "../../shared/records";

export const LOG_LINES = 60;

export function imeBadge(state: string): { text: string; className: string } {
  if (state === "ready") return { text: "On", className: "vx-badge vx-badge--on" };
  return { text: state === "starting" ? "Starting" : "Off", className: "vx-badge" };
}

export function ibusSub(ime: ImeDiagnostics): string {
  const current = ime.global_engine !== "" ? ` Current IBus engine: ${ime.global_engine}.` : "";
  return `Engine process ${ime.engine}.${current} Quorvane is the IBus engine only while you dictate.`;
}

export function accessibilitySub(ime: ImeDiagnostics): string {
  return `${ime.engine}.${ime.global_engine !== "" ? ` Focused app: ${ime.global_engine}.` : ""}`;
}

const BACKENDS: ReadonlyMap<string, string> = new Map([
  ["portal", "Desktop portal"],
  ["x11", "X11 key grab"],
  ["native", "macOS hot key"],
]);

export function shortcutSub(s: ShortcutInfo): string {
  const backend = BACKENDS.get(s.backend) ?? "Not registered";
  const state = s.registered ? `, ${s.trigger}` : s.error ? `: ${s.error}` : "";
  const gnome = s.gnome_binding ? `; GNOME shortcut ${s.gnome_binding}` : "";
  return backend + state + gnome;
}

export function logText(log: readonly string[]): string {
  return log.length === 0 ? "No log lines yet." : log.slice(-LOG_LINES).join("\n");
}

export function displaySub(d: Pick<Diagnostics, "session_type" | "gdk_backend">): string {
  return `${d.session_type}, windows through GDK_BACKEND=${d.gdk_backend}`;
}
