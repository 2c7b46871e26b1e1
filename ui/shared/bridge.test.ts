import { describe, expect, it, vi } from "vitest";
import { type BridgeHost, createBridge } from "./bridge";
import { settle } from "../testing/fake-bridge";

type Message = { cmd: string; args: Record<string, unknown> };

// A host whose handler answers each command from `answer`.
function host(answer: (m: Message) => Promise<unknown> | unknown, label?: unknown) {
  const messages: Message[] = [];
  const h: BridgeHost = {
    __QUORVANE_WINDOW__: label === undefined ? undefined : { label },
    webkit: {
      messageHandlers: {
        quorvane: {
          postMessage: (m) => {
            messages.push(m);
            return Promise.resolve().then(() => answer(m));
          },
        },
      },
    },
    console: { error: vi.fn() },
  };
  return { h, messages, bridge: createBridge(h) };
}

describe("callCommand", () => {
  it.each([
    ["an ok reply gives its value", { ok: { phase: "idle" } }, { value: { phase: "idle" } }],
    ["an ok null is a value", { ok: null }, { value: null }],
    ["an err reply fails with its text", { err: "unknown model x" }, { error: "unknown model x" }],
    ["a reply sent as JSON text is read", '{"ok":[1,2]}', { value: [1, 2] }],
    ["a reply without ok or err fails", { other: 1 }, { error: "invalid reply to get_status" }],
    ["a reply that is not JSON fails", "<html>", { error: "invalid reply to get_status" }],
  ])("%s", async (_name, reply, expected) => {
    const { bridge } = host(() => reply);
    const result = bridge.callCommand("get_status");
    if ("value" in expected) await expect(result).resolves.toEqual(expected.value);
    else await expect(result).rejects.toBe(expected.error);
  });

  it("sends the name and one argument object, empty when none is given", async () => {
    const { bridge, messages } = host(() => ({ ok: null }));
    await bridge.callCommand("get_status");
    await bridge.callCommand("download_model", { id: "m1" });
    expect(messages).toEqual([
      { cmd: "get_status", args: {} },
      { cmd: "download_model", args: { id: "m1" } },
    ]);
  });

  it("fails with the text of a rejected message", async () => {
    const { bridge } = host(() => Promise.reject(new Error("Command x not found")));
    await expect(bridge.callCommand("x")).rejects.toBe("Command x not found");
  });

  it("fails without a shell", async () => {
    const bridge = createBridge({});
    await expect(bridge.callCommand("get_status")).rejects.toBeTypeOf("string");
  });
});

describe("windowLabel", () => {
  it.each([
    ["settings", "settings"],
    ["Settings", "Settings"],
    [undefined, ""],
    [42, ""],
  ])("%s", (label, expected) => {
    expect(host(() => ({ ok: null }), label).bridge.windowLabel()).toBe(expected);
  });
});

describe("events", () => {
  it("registers with the shell, delivers parsed payloads by name, and unregisters", async () => {
    const { h, bridge, messages } = host(() => ({ ok: null }));
    const state = vi.fn();
    const stop = await bridge.onEvent("quorvane://state", state);
    expect(messages).toEqual([{ cmd: "plugin:event|listen", args: { event: "quorvane://state", id: 1 } }]);
    h.__quorvaneEvent!("quorvane://state", '{"phase":"listening"}');
    h.__quorvaneEvent!("quorvane://level", '{"level":0.5}');
    expect(state).toHaveBeenCalledTimes(1);
    expect(state).toHaveBeenCalledWith({ phase: "listening" });
    stop();
    h.__quorvaneEvent!("quorvane://state", '{"phase":"idle"}');
    expect(state).toHaveBeenCalledTimes(1);
    expect(messages.at(-1)).toEqual({ cmd: "plugin:event|unlisten", args: { event: "quorvane://state", id: 1 } });
  });

  it("stops a subscription whose registration is still under way once it completes", async () => {
    let finish!: () => void;
    const { h, bridge, messages } = host(
      (m) => (m.cmd === "plugin:event|listen" ? new Promise((r) => (finish = () => r({ ok: null }))) : { ok: null }),
    );
    const handler = vi.fn();
    const stop = bridge.subscribe("quorvane://voice", handler);
    await settle();
    stop();
    finish();
    await settle();
    h.__quorvaneEvent!("quorvane://voice", '{"state":"idle"}');
    expect(handler).not.toHaveBeenCalled();
    expect(messages.map((m) => m.cmd)).toEqual(["plugin:event|listen", "plugin:event|unlisten"]);
  });

  it("a refused registration delivers nothing and throws nothing", async () => {
    const { h, bridge } = host(() => ({ err: "event.listen not allowed" }));
    const handler = vi.fn();
    bridge.subscribe("quorvane://state", handler);
    await settle();
    h.__quorvaneEvent!("quorvane://state", "{}");
    expect(handler).not.toHaveBeenCalled();
    await expect(bridge.onEvent("quorvane://state", handler)).rejects.toBe("event.listen not allowed");
  });

  it("one failing listener or a bad payload does not stop the others", async () => {
    const { h, bridge } = host(() => ({ ok: null }));
    const good = vi.fn();
    await bridge.onEvent("quorvane://history", () => {
      throw new Error("broken view");
    });
    await bridge.onEvent("quorvane://history", good);
    h.__quorvaneEvent!("quorvane://history", "not json");
    h.__quorvaneEvent!("quorvane://history", "[]");
    expect(good).toHaveBeenCalledTimes(1);
    expect(good).toHaveBeenCalledWith([]);
    expect(h.console!.error).toHaveBeenCalled();
  });

  it("two views that follow one event each get every payload", async () => {
    const { h, bridge } = host(() => ({ ok: null }));
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await bridge.onEvent("quorvane://state", a);
    await bridge.onEvent("quorvane://state", b);
    h.__quorvaneEvent!("quorvane://state", '{"phase":"done"}');
    stopA();
    h.__quorvaneEvent!("quorvane://state", '{"phase":"idle"}');
    expect(a.mock.calls).toEqual([[{ phase: "done" }]]);
    expect(b.mock.calls).toEqual([[{ phase: "done" }], [{ phase: "idle" }]]);
  });
});

describe("gathered events", () => {
  // Levels as the shell gathers them: [ms after the first, payload].
  const batch = (...levels: [number, number][]) => JSON.stringify(levels.map(([at, level]) => [at, { level }]));
  const seen = (handler: ReturnType<typeof vi.fn>) => handler.mock.calls.map(([p]) => (p as { level: number }).level);

  async function follow() {
    const { h, bridge } = host(() => ({ ok: null }));
    const handler = vi.fn();
    await bridge.onEvent("quorvane://level", handler);
    return { h, handler };
  }

  it("plays a batch back at the spacing it was sent with", async () => {
    const { h, handler } = await follow();
    vi.useFakeTimers();
    try {
      h.__quorvaneEvents!("quorvane://level", batch([0, 0.1], [50, 0.2], [120, 0.3]));
      expect(seen(handler)).toEqual([0.1]);
      vi.advanceTimersByTime(49);
      expect(seen(handler)).toEqual([0.1]);
      vi.advanceTimersByTime(1);
      expect(seen(handler)).toEqual([0.1, 0.2]);
      vi.advanceTimersByTime(69);
      expect(seen(handler)).toEqual([0.1, 0.2]);
      vi.advanceTimersByTime(1);
      expect(seen(handler)).toEqual([0.1, 0.2, 0.3]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a batch that comes early first delivers the rest of the last one, in order", async () => {
    const { h, handler } = await follow();
    vi.useFakeTimers();
    try {
      h.__quorvaneEvents!("quorvane://level", batch([0, 0.1], [50, 0.2], [100, 0.3]));
      vi.advanceTimersByTime(50);
      h.__quorvaneEvents!("quorvane://level", batch([0, 0.4], [50, 0.5]));
      expect(seen(handler)).toEqual([0.1, 0.2, 0.3, 0.4]);
      vi.advanceTimersByTime(1000);
      expect(seen(handler)).toEqual([0.1, 0.2, 0.3, 0.4, 0.5]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([["not json"], ['{"level":1}'], ["[[1]]"]])("a malformed batch %s delivers nothing", async (text) => {
    const { h, handler } = await follow();
    h.__quorvaneEvents!("quorvane://level", text);
    expect(handler).not.toHaveBeenCalled();
  });
});
