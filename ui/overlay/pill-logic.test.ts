import { describe, expect, it } from "vitest";
import { STATUS } from "../testing/records";
import type { Status } from "../shared/records";
import { pillIsTall, pillModel, wordWindow } from "./pill-logic";

const numbered = (prefix: string, n: number) => Array.from({ length: n }, (_, i) => `${prefix}${i + 1}`).join(" ");

describe("wordWindow", () => {
  it.each([
    {
      name: "30 settled and 5 guessed: the last 9 settled",
      committed: numbered("c", 30),
      tentative: numbered("t", 5),
      want: { committed: numbered("c", 30).split(" ").slice(-9).join(" ") + " ", tentative: numbered("t", 5) },
    },
    {
      name: "30 settled and 20 guessed: 2 settled and the last 14 guessed",
      committed: numbered("c", 30),
      tentative: numbered("t", 20),
      want: { committed: "c29 c30 ", tentative: numbered("t", 20).split(" ").slice(-14).join(" ") },
    },
    {
      name: "no guess: the last 14 settled, no trailing space",
      committed: numbered("c", 30),
      tentative: "",
      want: { committed: numbered("c", 30).split(" ").slice(-14).join(" "), tentative: "" },
    },
    { name: "a guess of blanks counts as none", committed: " a  b ", tentative: " \t ", want: { committed: "a b", tentative: "" } },
    { name: "no settled words: no leading space", committed: "  ", tentative: " hello   there ", want: { committed: "", tentative: "hello there" } },
  ])("$name", ({ committed, tentative, want }) => {
    expect(wordWindow({ committed, tentative })).toEqual(want);
  });
});

describe("pillIsTall", () => {
  it.each([
    ["paused-focus", 0, true],
    ["no-field", 0, true],
    ["error", 3, true],
    ["error", 0, false],
    ["listening", 5, false],
    ["done", 5, false],
  ] as const)("%s with %i pending words: %s", (phase, pending_words, tall) => {
    expect(pillIsTall({ ...STATUS, phase, pending_words })).toBe(tall);
  });
});

describe("pillModel", () => {
  const s = (over: Partial<Status>): Status => ({ ...STATUS, ...over });
  const empty = { committed: "", tentative: "" };
  const three = { committed: "one two three", tentative: "" };

  it("renders nothing for idle and for phases it does not know", () => {
    expect(pillModel(s({ phase: "idle" }), three)).toBeNull();
    expect(pillModel(s({ phase: "thinking" as Status["phase"] }), three)).toBeNull();
  });

  it.each([
    { name: "done, not typed", status: s({ phase: "done", sink_injects: false }), t: three, text: "3 words, not typed", action: "copy" },
    { name: "done, typed", status: s({ phase: "done", sink_injects: true }), t: three, text: "3 words", action: null },
    { name: "done, word_count wins", status: s({ phase: "done", word_count: 1, sink_injects: false }), t: three, text: "1 word, not typed", action: "copy" },
    { name: "done, no words", status: s({ phase: "done", sink_injects: false }), t: empty, text: "0 words", action: null },
  ])("$name", ({ status, t, text, action }) => {
    const model = pillModel(status, t)!;
    expect(model.main).toEqual({ kind: "label", text, caret: false });
    expect([model.left, model.action]).toEqual(["done", action]);
  });

  // The reason comes from the sink's state, not from the wording of its
  // description, which is for people.
  it.each([
    ["off", "overlay-only (no input method)", false, "No input method"],
    ["off", "typing is off: no ibus-daemon", false, "No input method"],
    ["starting", "overlay-only (input method starting)", false, "Input method starting"],
    ["starting", "ibus, starting", false, "Input method starting"],
    ["ready", "ibus", false, null],
    ["ready", "ibus", true, null],
  ] as const)("done with the sink %s (%j, types: %s) gives the reason %j", (sink_typing, sink, sink_injects, reason) => {
    const main = pillModel(s({ phase: "done", sink, sink_typing, sink_injects }), three)!.main;
    expect(main.kind === "label" ? (main.reason ?? null) : "not a label").toBe(reason);
  });

  // A failure of the program's own: what failed, then where and why, each
  // line in its place within the pill; an error of one line keeps Settings.
  it.each([
    {
      error: "Microphone busy",
      pending_words: 0,
      main: { kind: "label", text: "Microphone busy", caret: false },
      action: "settings",
      held: null,
    },
    {
      error: "Settings not saved\n~/.config/quorvane: Permission denied",
      pending_words: 0,
      main: { kind: "label", text: "Settings not saved", caret: false, reason: "~/.config/quorvane: Permission denied" },
      action: null,
      held: null,
    },
    {
      error: "Settings and history not saved\n~/.config/quorvane: Read-only file system\n~/.local/share/quorvane: Read-only file system",
      pending_words: 0,
      main: { kind: "label", text: "Settings and history not saved", caret: false, reason: "~/.config/quorvane: Read-only file system" },
      action: null,
      held: { label: "~/.local/share/quorvane: Read-only file system", putHere: false, putHerePrimary: false, copy: false },
    },
    {
      error: "Microphone busy",
      pending_words: 3,
      main: { kind: "label", text: "Microphone busy", caret: false },
      action: "settings",
      held: { label: "", putHere: false, putHerePrimary: false, copy: true },
    },
  ])("the error $error with $pending_words waiting words", ({ error, pending_words, main, action, held }) => {
    const status = s({ phase: "error", error, pending_words });
    expect(pillModel(status, empty)).toMatchObject({ left: "error", error: true, main, action, held });
    expect(pillIsTall(status)).toBe(held !== null);
  });

  it.each([
    ["Last dictation copied", "copy"],
    ["Saved to History", "done"],
  ])("done with the note %j shows the %s sign", (note, left) => {
    expect(pillModel(s({ phase: "done", note }), three)).toMatchObject({ left, action: null, main: { text: note } });
  });

  it.each([
    { reason: "refused", client: "gtk3-im:firefox", label: "Password field", putHere: false },
    { reason: "no-field", client: null, label: "No text field", putHere: true },
    { reason: "focus-lost", client: "gtk3-im:firefox", label: "Waiting for Firefox", putHere: true },
    { reason: "focus-moved", client: "gnome-shell", label: "Waiting", putHere: true },
    { reason: "focus-moved", client: "", label: "Waiting", putHere: true },
    { reason: "maybe-typed", client: "gtk3-im:firefox", label: "May not have been typed", putHere: true },
  ] as const)("paused because $reason for $client reads $label", ({ reason, client, label, putHere }) => {
    const model = pillModel(s({ phase: "no-field", reason, target_client: client, can_put_here: true, session_active: true }), three)!;
    expect(model.held).toEqual({ label, putHere, putHerePrimary: false, copy: false });
  });

  // Copy takes the waiting words and "Put it here" types them: the words
  // already typed are not shown as if they were held.
  it.each([
    { name: "over, part typed", session_active: false, pending: "four five", want: { committed: "four five", tentative: "" } },
    { name: "running, part typed", session_active: true, pending: "four five", want: { committed: "four five", tentative: "six" } },
    { name: "running, all typed so far", session_active: true, pending: "", want: { committed: "", tentative: "six" } },
  ])("a held row's words when $name", ({ session_active, pending, want }) => {
    const transcript = { committed: "one two three four five", tentative: session_active ? "six" : "" };
    const model = pillModel(s({ phase: "paused-focus", reason: "focus-lost", session_active, pending }), transcript)!;
    expect(model.main).toEqual({ kind: "words", words: want, caret: session_active });
  });
});
