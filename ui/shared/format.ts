// Formatting shared by the surfaces: counts, sizes, shortcuts, program names.
import type { ShortcutInfo } from "./records";

export function plural(count: number, singular: string, pluralWord: string = singular + "s"): string {
  return `${count} ${count === 1 ? singular : pluralWord}`;
}

export function megabytes(bytes: number): string {
  return `${Math.floor(bytes / 1048576 + 0.5)} MB`;
}

export function detectMac(userAgent: string): boolean {
  return userAgent.includes("Mac OS X");
}

const IS_MAC = detectMac(typeof navigator === "undefined" ? "" : navigator.userAgent);

export function isMac(): boolean {
  return IS_MAC;
}

const KEY_SYMBOLS: ReadonlyMap<string, string> = new Map([
  ["Ctrl", "⌃"],
  ["Alt", "⌥"],
  ["Shift", "⇧"],
  ["Super", "⌘"],
  ["Minus", "-"],
  ["Equal", "="],
  ["BracketLeft", "["],
  ["BracketRight", "]"],
  ["Backslash", "\\"],
  ["Semicolon", ";"],
  ["Quote", "'"],
  ["Comma", ","],
  ["Period", "."],
  ["Slash", "/"],
  ["Backquote", "`"],
  ["Enter", "↩"],
  ["Tab", "⇥"],
  ["Backspace", "⌫"],
  ["Delete", "⌦"],
  ["Up", "↑"],
  ["Down", "↓"],
  ["Left", "←"],
  ["Right", "→"],
]);

function plusPieces(text: string): string[] {
  return text.split("+").filter((piece) => piece !== "");
}

// The key caps of a shortcut, for the given platform.
export function keyPartsFor(text: string, mac: boolean): string[] {
  if (text === "RightCmd") return ["Right ⌘"];
  if (mac) return plusPieces(text).map((piece) => KEY_SYMBOLS.get(piece) ?? piece);
  if (text.startsWith("<")) {
    // GNOME's notation: modifiers in angle brackets, then the key name.
    const parts = [...text.matchAll(/<([^>]*)>/g)].map((m) => (m[1] === "Control" ? "Ctrl" : m[1]));
    const rest = text.replace(/<[^>]*>/g, "");
    // Bracketed names with no key after them: the caps show the modifiers only.
    if (rest !== "") parts.push(rest.charAt(0).toUpperCase() + rest.slice(1));
    return parts;
  }
  return plusPieces(text);
}

export function keyParts(text: string): string[] {
  return keyPartsFor(text, IS_MAC);
}

export function shortcutTextFor(text: string, mac: boolean): string {
  return keyPartsFor(text, mac).join(mac ? "" : "+");
}

export function shortcutText(text: string): string {
  return shortcutTextFor(text, IS_MAC);
}

export function modifierChoiceFor(mac: boolean): string {
  const [a, b, c] = keyPartsFor("Ctrl+Alt+Super", mac);
  return `${a}, ${b} or ${c}`;
}

const MODIFIER_CHOICE = modifierChoiceFor(IS_MAC);

export function modifierChoice(): string {
  return MODIFIER_CHOICE;
}

const APP_NAMES: ReadonlyMap<string, string> = new Map([
  ["code", "VS Code"],
  ["code-oss", "VS Code"],
  ["codium", "VSCodium"],
  ["chrome", "Chrome"],
  ["chromium", "Chromium"],
  ["firefox", "Firefox"],
  ["gnome-terminal-server", "Terminal"],
  ["kgx", "Console"],
  ["ptyxis", "Terminal"],
  ["gnome-text-editor", "Text Editor"],
  ["slack", "Slack"],
]);

const NOT_AN_APP = new Set(["", "gnome-shell", "fake", "xim"]);

// The program a dictation went to, from the input method's client name
// ("gtk3-im:firefox"); null for clients that are no program of the user's.
export function appName(client: string | null | undefined): string | null {
  if (!client) return null;
  const colon = client.indexOf(":");
  const name = colon >= 0 ? client.slice(colon + 1) : client;
  if (NOT_AN_APP.has(name)) return null;
  return APP_NAMES.get(name) ?? name;
}

export function supportsEscStop(info: ShortcutInfo | null | undefined): boolean {
  return !!info && (info.backend === "native" || info.backend === "x11");
}
