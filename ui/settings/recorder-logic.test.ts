import { describe, expect, it } from "vitest";
import { knownConflicts, modifierNames, shortcutKeyName } from "./recorder-logic";

describe("shortcutKeyName", () => {
  it.each([
    [" ", "Space", "Space"],
    ["k", "KeyK", "K"],
    ["1", "Digit1", "1"],
    ["F8", "F8", "F8"],
    ["F12", "F12", "F12"],
    ["Enter", "Enter", "Enter"],
    ["ScrollLock", "ScrollLock", "ScrollLock"],
    ["Control", "ControlLeft", null],
    ["AltGraph", "AltRight", null],
    ["ArrowUp", "ArrowUp", null],
    ["Dead", "BracketLeft", null],
    ["Unidentified", "", null],
    ["AudioVolumeUp", "AudioVolumeUp", null],
    ["ä", "Quote", "Ä"],
    // Its capital is two letters, which no key types.
    ["ß", "Minus", "ß"],
    // It joins a shortcut's parts, so it cannot be one.
    ["+", "Equal", null],
  ])("on Linux, key %j reads %j", (key, code, name) => {
    expect(shortcutKeyName({ key, code }, false)).toBe(name);
  });

  it.each([
    ["KeyK", "K"],
    ["Digit1", "1"],
    ["F8", "F8"],
    ["ArrowUp", "Up"],
    ["Backquote", "Backquote"],
    ["PageDown", "PageDown"],
    ["Escape", null],
    ["MetaRight", null],
    ["Numpad1", null],
  ])("on macOS, code %j reads %j whatever the key", (code, name) => {
    expect(shortcutKeyName({ key: "∂", code }, true)).toBe(name);
  });
});

describe("modifierNames", () => {
  it("keeps the fixed order", () => {
    expect(modifierNames({ metaKey: true, shiftKey: true, altKey: true, ctrlKey: true })).toEqual(["Ctrl", "Alt", "Shift", "Super"]);
    expect(modifierNames({ metaKey: true, shiftKey: false, altKey: true, ctrlKey: false })).toEqual(["Alt", "Super"]);
  });
});

describe("knownConflicts", () => {
  it("looks the exact text up in the platform's table", () => {
    expect(knownConflicts("Super+L", false)).toBe("GNOME already uses Super+L to lock the screen. Pick another shortcut.");
    expect(knownConflicts("super+l", false)).toBeNull();
    expect(knownConflicts("Super+L", true)).toBeNull();
    expect(knownConflicts("Ctrl+Alt+Space", true)).toBe("macOS uses ⌃⌥Space to switch input sources. Pick another shortcut.");
    expect(knownConflicts("Ctrl+Alt+Space", false)).toBeNull();
  });
});
