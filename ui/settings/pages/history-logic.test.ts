import { describe, expect, it } from "vitest";
import { blockHeights, drawnBlocks, formatHistoryTime, keepOption, keepOptions, keepSetting } from "./history-logic";

// Days are counted between local midnights; Berlin has 23- and 25-hour days.
process.env.TZ = "Europe/Berlin";

describe("formatHistoryTime", () => {
  it.each([
    // entry, now, expected
    ["2026-03-28T12:00:00+01:00", "2026-03-29T12:00:00+02:00", "Yesterday 12:00 PM"], // a 23-hour day
    ["2026-10-24T23:30:00+02:00", "2026-10-25T23:00:00+01:00", "Yesterday 11:30 PM"], // a 25-hour day
    ["2026-03-27T12:00:00+01:00", "2026-03-29T12:00:00+02:00", "Fri, Mar 27, 12:00 PM"],
    ["2026-01-15T00:00:00+01:00", "2026-01-15T23:59:00+01:00", "Today 12:00 AM"],
    ["2026-01-16T09:41:00+01:00", "2026-01-15T10:00:00+01:00", "Fri, Jan 16, 9:41 AM"], // from the future
    ["2025-12-31T23:59:00+01:00", "2026-01-01T00:01:00+01:00", "Yesterday 11:59 PM"],
    ["2025-12-30T09:41:00+01:00", "2026-01-01T00:01:00+01:00", "Tue, Dec 30, 2025, 9:41 AM"],
  ])("%s seen at %s is %j", (entry, now, expected) => {
    expect(formatHistoryTime(Date.parse(entry), Date.parse(now), "en-US")).toBe(expected);
  });
});

describe("keep options", () => {
  it("turn every option into its setting and back", () => {
    for (const { value } of keepOptions) expect(keepOption(keepSetting(value))).toBe(value);
    expect(keepSetting("forever")).toBeNull();
    expect(keepSetting("0")).toBe(0);
    expect(keepOption(30)).toBe("30");
  });
});

describe("the list's blocks", () => {
  it("gives a block its drawn height, or its entries at the height per entry", () => {
    expect(blockHeights(0, new Map(), 90)).toEqual([]);
    expect(blockHeights(120, new Map(), 90)).toEqual([50 * 90, 50 * 90, 20 * 90]);
    // A height measured for a block the list no longer has counts for nothing.
    expect(blockHeights(120, new Map([[1, 5000], [7, 1]]), 100)).toEqual([5000, 5000, 2000]);
  });

  it.each([
    { name: "the top of a long list", top: 0, screen: 600, drawn: [0, 1] },
    { name: "a list starting below the screen's top", top: -300, screen: 600, drawn: [0, 0] },
    { name: "a screen across two blocks", top: 900, screen: 600, drawn: [0, 2] },
    { name: "far down", top: 50_000, screen: 600, drawn: [49, 51] },
    { name: "past the end", top: 10_000_000, screen: 600, drawn: [99, 99] },
  ])("draws what the screen shows and a screen either side: $name", ({ top, screen, drawn }) => {
    expect(drawnBlocks(Array(100).fill(1000), top, screen)).toEqual(drawn);
  });
});
