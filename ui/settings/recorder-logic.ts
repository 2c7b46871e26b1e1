// Key events as shortcut parts, and the shortcuts the desktop already uses.

// Key values that are modifier presses or releases, never a shortcut's key.
export const MODIFIER_KEYS: ReadonlySet<string> = new Set(["Control", "Alt", "Shift", "Meta", "Super", "OS", "AltGraph"]);

type Flags = Pick<KeyboardEvent, "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

// The held modifiers, always in the order Ctrl, Alt, Shift, Super.
export function modifierNames(e: Flags): string[] {
  const names: string[] = [];
  if (e.ctrlKey) names.push("Ctrl");
  if (e.altKey) names.push("Alt");
  if (e.shiftKey) names.push("Shift");
  if (e.metaKey) names.push("Super");
  return names;
}

const NAMED_KEYS: ReadonlySet<string> = new Set([
  "Escape",
  "Enter",
  "Tab",
  "Backspace",
  "Insert",
  "Delete",
  "Home",
  "End",
  "PageUp",
  "PageDown",
  "Pause",
  "ScrollLock",
]);

const SAME_NAME_CODES = [
  "Space",
  "Minus",
  "Equal",
  "BracketLeft",
  "BracketRight",
  "Backslash",
  "Semicolon",
  "Quote",
  "Comma",
  "Period",
  "Slash",
  "Backquote",
  "Enter",
  "Tab",
  "Backspace",
  "Delete",
  "Home",
  "End",
  "PageUp",
  "PageDown",
];

// Physical key codes on macOS, where the key value depends on Option.
export const codeKeyNames: ReadonlyMap<string, string> = new Map([
  ...SAME_NAME_CODES.map((code) => [code, code] as const),
  ["ArrowUp", "Up"],
  ["ArrowDown", "Down"],
  ["ArrowLeft", "Left"],
  ["ArrowRight", "Right"],
]);

const F_KEY = /^F\d{1,2}$/;

export const isFKey = (name: string) => /^F\d+$/.test(name);

// The key's name in a shortcut, or null for a key that cannot be one.
export function shortcutKeyName(e: Pick<KeyboardEvent, "key" | "code">, mac: boolean): string | null {
  if (mac) {
    const m = /^(?:Key|Digit)(\w)$/.exec(e.code);
    if (m) return m[1];
    if (F_KEY.test(e.code)) return e.code;
    return codeKeyNames.get(e.code) ?? null;
  }
  const key = e.key;
  if (MODIFIER_KEYS.has(key)) return null;
  if (key === " ") return "Space";
  if (F_KEY.test(key)) return key;
  if (key.length === 1) {
    // "+" joins a shortcut's parts, so it cannot be one of them; a letter
    // whose capital is two letters ("ß" gives "SS") stays as typed.
    if (key === "+") return null;
    const capital = key.toUpperCase();
    return capital.length === 1 ? capital : key;
  }
  return NAMED_KEYS.has(key) ? key : null;
}

const DESKTOP_CONFLICTS: ReadonlyMap<string, string> = new Map([
  ["Super+H", "GNOME already uses Super+H to hide the window. Pick another shortcut."],
  ["Super+Space", "GNOME already uses Super+Space to switch keyboard layouts. Pick another shortcut."],
  ["Super+A", "GNOME already uses Super+A to show apps. Pick another shortcut."],
  ["Super+V", "GNOME already uses Super+V for notifications. Pick another shortcut."],
  ["Super+L", "GNOME already uses Super+L to lock the screen. Pick another shortcut."],
  ["Alt+Tab", "Alt+Tab switches windows. Pick another shortcut."],
  ["Ctrl+Alt+T", "Ubuntu already uses Ctrl+Alt+T to open a terminal. Pick another shortcut."],
]);

const MAC_CONFLICTS: ReadonlyMap<string, string> = new Map([
  ["Ctrl+Space", "macOS uses ⌃Space to switch input sources. Pick another shortcut."],
  ["Ctrl+Alt+Space", "macOS uses ⌃⌥Space to switch input sources. Pick another shortcut."],
  ["Super+Space", "macOS uses ⌘Space for Spotlight. Pick another shortcut."],
  ["Super+Tab", "⌘Tab switches apps. Pick another shortcut."],
]);

export function knownConflicts(accel: string, mac: boolean): string | null {
  return (mac ? MAC_CONFLICTS : DESKTOP_CONFLICTS).get(accel) ?? null;
}
