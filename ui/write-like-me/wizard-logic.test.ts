import { describe, expect, it } from "vitest";
import { sameShortcut, stepList } from "./wizard-logic";

describe("same-shortcut test", () => {
  it.each([
    { shortcut: "Ctrl+Alt+Space", keys: "Ctrl+Alt+Space", same: true },
    { shortcut: "Ctrl+Space", keys: " ctrl+SPACE\t", same: true },
    { shortcut: " Ctrl+Space ", keys: "Ctrl+Space", same: true },
    { shortcut: "Ctrl+Alt+Space", keys: "Ctrl+Shift+Space", same: false },
    { shortcut: "RightCmd", keys: "RightCmd", same: false },
    { shortcut: "RightCmd", keys: "rightcmd", same: false },
  ])("$shortcut against $keys: $same", ({ shortcut, keys, same }) => {
    expect(sameShortcut({ shortcut, write_like_me_keys: keys })).toBe(same);
  });
});

it("puts the key step first only when no key was stored", () => {
  expect(stepList(true)).toEqual(["writing", "style"]);
  expect(stepList(false)).toEqual(["key", "writing", "style"]);
});
