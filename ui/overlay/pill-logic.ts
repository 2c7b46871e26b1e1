// What the pill shows for a status and a transcript, free of React.
import { appName, plural } from "../shared/format";
import type { SinkTyping, Status, Transcript } from "../shared/records";

export const WORD_LIMIT = 14;

const words = (text: string): string[] => text.trim().split(/\s+/).filter((w) => w !== "");

// The last words of a transcript: every guessed word up to the limit, and
// never fewer than two settled ones before them.
export function wordWindow(transcript: Transcript, limit = WORD_LIMIT): Transcript {
  const tentative = words(transcript.tentative);
  const kept = words(transcript.committed).slice(-Math.max(2, limit - tentative.length));
  const committed = kept.join(" ");
  return {
    committed: committed !== "" && tentative.length > 0 ? committed + " " : committed,
    tentative: tentative.slice(-limit).join(" "),
  };
}

export function hasText(transcript: Transcript): boolean {
  return transcript.committed.trim() !== "" || transcript.tentative.trim() !== "";
}

// An error's lines: what failed, then where and why. Only the program's own
// failures (a folder it cannot write) have more than one.
function errorLines(status: Status): string[] {
  return (status.error ?? "Something stopped").split("\n");
}

export function pillIsTall(status: Status): boolean {
  return (
    status.phase === "paused-focus" ||
    status.phase === "no-field" ||
    (status.phase === "error" && (status.pending_words > 0 || errorLines(status).length > 2))
  );
}

export type LeftKind = "bars" | "flat" | "muted" | "caret" | "error" | "done" | "copy";
export type Action = "type-as-said" | "settings" | "copy";

// The pill's main content: a label, or the word window of `words`; with a
// caret or not. A label's `reason` is a second, smaller line that says why.
export type Main =
  | { kind: "label"; text: string; caret: boolean; wraps?: boolean; reason?: string }
  | { kind: "words"; words: Transcript; caret: boolean };

export interface Held {
  label: string;
  putHere: boolean;
  putHerePrimary: boolean;
  copy: boolean;
}

export interface PillModel {
  left: LeftKind;
  main: Main;
  status: string | null;
  action: Action | null;
  held: Held | null;
  error: boolean;
}

function heldLabel(status: Status): string {
  if (status.reason === "refused") return "Password field";
  if (status.reason === "maybe-typed") return "May not have been typed";
  if (status.reason === "no-field") return "No text field";
  const app = appName(status.target_client);
  return app ? `Waiting for ${app}` : "Waiting";
}

// What Copy copies and "Put it here" types: the words not typed yet, and
// while the dictation runs the guess that follows them.
export function heldWords(status: Status, transcript: Transcript): Transcript {
  return { committed: status.pending, tentative: status.session_active ? transcript.tentative : "" };
}

// Why words stayed in the pill, when the cause is that nothing can type.
function notTypedReason(typing: SinkTyping): string | null {
  if (typing === "off") return "No input method";
  if (typing === "starting") return "Input method starting";
  return null;
}

function doneModel(status: Status, transcript: Transcript): PillModel {
  const base = { status: null, held: null, error: false };
  if (status.note) {
    const left = status.note.toLowerCase().includes("copied") ? "copy" : "done";
    // A note may be a whole sentence ending in the shortcut to press: it takes
    // a second line rather than lose its end.
    return { ...base, left, main: { kind: "label", text: status.note, caret: false, wraps: true }, action: null };
  }
  const n = status.word_count || words(transcript.committed).length;
  const typed = status.sink_injects || n === 0;
  const text = plural(n, "word") + (typed ? "" : ", not typed");
  const reason = typed ? null : notTypedReason(status.sink_typing);
  const main: Main = { kind: "label", text, caret: false, ...(reason ? { reason } : {}) };
  return { ...base, left: "done", main, action: typed ? null : "copy" };
}

// The view of one status; null for "idle" and for phases this page does not know.
export function pillModel(status: Status, transcript: Transcript): PillModel | null {
  const live = (muted: boolean): LeftKind => (muted ? "muted" : "bars");
  switch (status.phase) {
    case "listening":
    case "writing": {
      const text = hasText(transcript);
      let main: Main;
      if (status.loading && !text) main = { kind: "label", text: "Loading, keep talking", caret: false };
      else if (text) main = { kind: "words", words: transcript, caret: !status.finishing };
      else main = { kind: "label", text: "Listening", caret: true };
      return {
        left: status.finishing ? "caret" : live(status.ignored_voice),
        main,
        status: status.rewrite ? "Write like me" : null,
        action: null,
        held: null,
        error: false,
      };
    }
    case "rewriting":
      return {
        left: "caret",
        main: { kind: "label", text: "Rewriting", caret: false },
        status: null,
        action: "type-as-said",
        held: null,
        error: false,
      };
    case "paused-focus":
    case "no-field":
      return {
        left: status.session_active ? live(status.ignored_voice) : "flat",
        main: { kind: "words", words: heldWords(status, transcript), caret: status.session_active },
        status: null,
        action: null,
        held: {
          label: heldLabel(status),
          putHere: status.can_put_here && status.reason !== "refused",
          putHerePrimary: !status.session_active,
          copy: status.pending_words > 0,
        },
        error: false,
      };
    case "error": {
      const [text, reason, more] = errorLines(status);
      let held: Held | null = null;
      if (status.pending_words > 0) held = { label: "", putHere: false, putHerePrimary: false, copy: true };
      else if (more) held = { label: more, putHere: false, putHerePrimary: false, copy: false };
      return {
        left: "error",
        main: { kind: "label", text, caret: false, ...(reason ? { reason } : {}) },
        status: null,
        // Where and why point outside the program: no page of Settings mends them.
        action: reason ? null : "settings",
        held,
        error: true,
      };
    }
    case "done":
      return doneModel(status, transcript);
    default:
      return null;
  }
}
