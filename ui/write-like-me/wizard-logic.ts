// The Write like me wizard's rules, apart from its views.
import type { Settings } from "../shared/records";

export type Step = "key" | "writing" | "style";
export type Source = "messages" | "prompt" | "own";

// What to run in the user's own assistant when it already knows how they write.
export const ASSISTANT_PROMPT = [
  "Describe how I write, so that another AI can rewrite my dictated messages in my style.",
  "Base it on messages I wrote that you can see: our conversations, and my emails or documents if you have access to them. If you have none, ask me to paste a few first.",
  "Cover my tone, sentence length, greetings and sign-offs, emoji, and how I address colleagues and clients, per language if I write in several.",
  "Write it as 5 to 10 short lines, in the language I write in most. Reply with those lines only.",
].join("\n");

// Fixed by the first answer of has_claude_key: saving a key later keeps the key step.
export function stepList(keyStored: boolean): Step[] {
  return keyStored ? ["writing", "style"] : ["key", "writing", "style"];
}

export function progressLabel(n: number, m: number): string {
  return `Write like me · ${n} of ${m}`;
}

export const isBlank = (text: string) => text.trim() === "";

// Right Command with Shift is its own shortcut, whatever the keys say.
export function sameShortcut(settings: Pick<Settings, "shortcut" | "write_like_me_keys">): boolean {
  if (settings.shortcut === "RightCmd") return false;
  return settings.write_like_me_keys.trim().toLowerCase() === settings.shortcut.trim().toLowerCase();
}

// What Finish stores: the style trimmed, and the feature on unless it cannot be started.
export function finishedSettings(settings: Settings, style: string): Partial<Settings> {
  return { write_like_me_style: style.trim(), write_like_me: !sameShortcut(settings) };
}
