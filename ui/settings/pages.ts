// The settings window's pages, in sidebar order.
export const settingsPages = [
  { id: "general", label: "General", icon: "settings" },
  { id: "speech", label: "Speech", icon: "listening" },
  { id: "history", label: "History", icon: "writing" },
  { id: "diagnostics", label: "Diagnostics", icon: "pulse" },
  { id: "feedback", label: "Feedback", icon: "message" },
] as const;

export type PageId = (typeof settingsPages)[number]["id"];

export function resolvePage(value: unknown): PageId {
  return settingsPages.find((page) => page.id === value)?.id ?? "general";
}

// The page a new window opens on: the one the application set for it, else
// the address's, else General.
export function firstPage(global: unknown, search: string): PageId {
  if (global !== null && global !== undefined) return resolvePage(global);
  return resolvePage(new URLSearchParams(search).get("page"));
}
