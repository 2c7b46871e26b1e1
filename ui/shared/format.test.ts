import { describe, expect, it } from "vitest";
import { SHORTCUT_INFO } from "../testing/records";
import {
  appName,
  detectMac,
  keyPartsFor,
  megabytes,
  modifierChoiceFor,
  plural,
  shortcutTextFor,
  supportsEscStop,
} from "./format";
import type { ShortcutInfo } from "./records";

describe("plural", () => {
  it.each([
    [1, "word", undefined, "1 word"],
    [0, "word", undefined, "0 words"],
    [2, "word", undefined, "2 words"],
    [3, "past dictation", undefined, "3 past dictations"],
    [1, "entry", "entries", "1 entry"],
    [5, "entry", "entries", "5 entries"],
  ])("%i %s", (count, singular, pluralWord, text) => {
    expect(plural(count, singular, pluralWord)).toBe(text);
  });
});

describe("megabytes", () => {
  it.each([
    [0, "0 MB"],
    [524287, "0 MB"],
    [524288, "1 MB"],
    [1048576, "1 MB"],
    [1572863, "1 MB"],
    [1572864, "2 MB"],
    [661190513, "631 MB"],
  ])("%i bytes", (bytes, text) => {
    expect(megabytes(bytes)).toBe(text);
  });
});

describe("keyParts", () => {
  it.each([
    ["Ctrl+Alt+Space", false, ["Ctrl", "Alt", "Space"]],
    ["Ctrl++K", false, ["Ctrl", "K"]],
    ["+F8+", false, ["F8"]],
    ["RightCmd", false, ["Right ⌘"]],
    ["RightCmd", true, ["Right ⌘"]],
    ["<Control><Alt>space", false, ["Ctrl", "Alt", "Space"]],
    ["<Super>k", false, ["Super", "K"]],
    ["<Shift>F10", false, ["Shift", "F10"]],
    ["<Control><Alt>", false, ["Ctrl", "Alt"]],
    ["Ctrl+Alt+Space", true, ["⌃", "⌥", "Space"]],
    ["Super+Shift+Backquote", true, ["⌘", "⇧", "`"]],
    ["Ctrl+Backslash", true, ["⌃", "\\"]],
    ["Alt+Quote", true, ["⌥", "'"]],
    ["Ctrl+Enter", true, ["⌃", "↩"]],
    ["Ctrl+Enter", false, ["Ctrl", "Enter"]],
    ["Ctrl++Left", true, ["⌃", "←"]],
    ["Ctrl+K", true, ["⌃", "K"]],
  ])("%s (mac %s)", (text, mac, parts) => {
    expect(keyPartsFor(text, mac)).toEqual(parts);
  });
});

describe("shortcutText and modifierChoice", () => {
  it.each([
    ["Ctrl+Alt+Space", false, "Ctrl+Alt+Space"],
    ["Ctrl+Alt+Space", true, "⌃⌥Space"],
    ["RightCmd", false, "Right ⌘"],
    ["RightCmd", true, "Right ⌘"],
    ["<Control><Alt>space", false, "Ctrl+Alt+Space"],
  ])("%s (mac %s)", (text, mac, shown) => {
    expect(shortcutTextFor(text, mac)).toBe(shown);
  });

  it("names the modifiers a shortcut may start with", () => {
    expect(modifierChoiceFor(false)).toBe("Ctrl, Alt or Super");
    expect(modifierChoiceFor(true)).toBe("⌃, ⌥ or ⌘");
  });

  it("recognises the Mac by its user agent", () => {
    expect(detectMac("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15")).toBe(true);
    expect(detectMac("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)")).toBe(false);
  });
});

describe("appName", () => {
  it.each([
    [null, null],
    [undefined, null],
    ["", null],
    ["gnome-shell", null],
    ["xim", null],
    ["fake", null],
    ["gtk3-im:", null],
    ["gtk3-im:gnome-shell", null],
    ["gtk3-im:firefox", "Firefox"],
    ["firefox", "Firefox"],
    ["code", "VS Code"],
    ["qt5:code-oss", "VS Code"],
    ["gtk3-im:kgx", "Console"],
    ["gtk4-im:ptyxis", "Terminal"],
    ["gtk3-im:gnome-terminal-server", "Terminal"],
    ["gtk3-im:gedit", "gedit"],
    ["gtk3-im:FIREFOX", "FIREFOX"],
    ["a:b:c", "b:c"],
  ])("%s", (client, name) => {
    expect(appName(client)).toBe(name);
  });
});

describe("supportsEscStop", () => {
  const info = (backend: ShortcutInfo["backend"]): ShortcutInfo => ({ ...SHORTCUT_INFO, backend });
  it.each([
    ["x11", true],
    ["native", true],
    ["portal", false],
    ["none", false],
  ] as const)("backend %s", (backend, expected) => {
    expect(supportsEscStop(info(backend))).toBe(expected);
  });
  it("is false before the first record", () => {
    expect(supportsEscStop(null)).toBe(false);
    expect(supportsEscStop(undefined)).toBe(false);
  });
});
