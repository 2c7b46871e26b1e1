// The page side of the window shell. The shell injects nothing but the window
// label; commands go through the script message handler "quorvane", and events
// come back through the page function __quorvaneEvent(name, payloadJson), or
// several of one name at a time through __quorvaneEvents(name, batchJson).

export type Payload = unknown;
export type Handler = (payload: Payload) => void;
export type Stop = () => void;

export interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

// The parts of `window` the bridge touches; tests pass a plain object.
export interface BridgeHost {
  __QUORVANE_WINDOW__?: { label?: unknown };
  webkit?: { messageHandlers?: { quorvane?: MessageHandler } };
  __quorvaneEvent?: (name: string, payloadJson: unknown) => void;
  __quorvaneEvents?: (name: string, batchJson: unknown) => void;
  console?: Pick<Console, "error">;
}

export interface Bridge {
  windowLabel(): string;
  callCommand<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  onEvent(event: string, handler: Handler): Promise<Stop>;
  subscribe(event: string, handler: Handler): Stop;
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

export function createBridge(host: BridgeHost): Bridge {
  const listeners = new Map<string, Set<Handler>>();
  let nextId = 1;

  const deliver = (name: string, payload: Payload) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    // A copy, so a handler that stops its own listener does not disturb the loop.
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (e) {
        host.console?.error("event", name, e);
      }
    }
  };

  const parse = (name: string, json: unknown): { ok: boolean; value: unknown } => {
    if (typeof json !== "string") return { ok: true, value: json };
    try {
      return { ok: true, value: JSON.parse(json) };
    } catch {
      host.console?.error("event", name, "carried invalid JSON");
      return { ok: false, value: null };
    }
  };

  // The shell calls this on every page for every event; payloads are JSON text.
  host.__quorvaneEvent = (name: string, payloadJson: unknown) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    const payload = parse(name, payloadJson);
    if (payload.ok) deliver(name, payload.value);
  };

  // A stream the shell gathers ("quorvane://level" many times a second) comes
  // as [[ms after the first, payload], ...]: played back at that spacing, so
  // views see the rate it was sent at. A batch that comes while the last one
  // still plays first delivers the rest of it at once, so the stream keeps
  // its order and never falls further behind.
  const playing = new Map<string, { rest: [number, Payload][]; timer: ReturnType<typeof setTimeout> }>();
  const finish = (name: string) => {
    const prior = playing.get(name);
    if (!prior) return;
    clearTimeout(prior.timer);
    playing.delete(name);
    for (const [, payload] of prior.rest) deliver(name, payload);
  };
  const play = (name: string, batch: [number, Payload][]) => {
    const [first, ...rest] = batch;
    deliver(name, first[1]);
    if (rest.length === 0) return;
    const timer = setTimeout(() => {
      playing.delete(name);
      play(name, rest);
    }, rest[0][0] - first[0]);
    playing.set(name, { rest, timer });
  };
  host.__quorvaneEvents = (name: string, batchJson: unknown) => {
    finish(name);
    const batch = parse(name, batchJson);
    if (!batch.ok) return;
    const entries = Array.isArray(batch.value)
      ? batch.value.filter((e): e is [number, Payload] => Array.isArray(e) && e.length === 2 && typeof e[0] === "number")
      : [];
    if (entries.length > 0) play(name, entries);
  };

  function windowLabel(): string {
    const label = host.__QUORVANE_WINDOW__?.label;
    return typeof label === "string" ? label : "";
  }

  async function callCommand<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const handler = host.webkit?.messageHandlers?.quorvane;
    if (!handler) throw "Quorvane is not connected to this page";
    let reply: unknown;
    try {
      reply = await handler.postMessage({ cmd, args });
    } catch (e) {
      throw errorText(e);
    }
    if (typeof reply === "string") {
      try {
        reply = JSON.parse(reply);
      } catch {
        throw `invalid reply to ${cmd}`;
      }
    }
    if (reply && typeof reply === "object") {
      if ("err" in reply) throw errorText((reply as { err: unknown }).err);
      if ("ok" in reply) return (reply as { ok: T }).ok;
    }
    throw `invalid reply to ${cmd}`;
  }

  async function onEvent(event: string, handler: Handler): Promise<Stop> {
    const id = nextId++;
    await callCommand("plugin:event|listen", { event, id });
    // Each registration gets its own wrapper, so the same handler may listen twice.
    const entry: Handler = (payload) => handler(payload);
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(entry);
    let stopped = false;
    return () => {
      if (stopped) return;
      stopped = true;
      listeners.get(event)?.delete(entry);
      callCommand("plugin:event|unlisten", { event, id }).catch(() => {});
    };
  }

  function subscribe(event: string, handler: Handler): Stop {
    let stopped = false;
    let stopListening: Stop | null = null;
    onEvent(event, (payload) => {
      if (!stopped) handler(payload);
    }).then(
      (stop) => {
        if (stopped) stop();
        else stopListening = stop;
      },
      () => {},
    );
    return () => {
      if (stopped) return;
      stopped = true;
      stopListening?.();
    };
  }

  return { windowLabel, callCommand, onEvent, subscribe };
}

const pageBridge = createBridge(globalThis as unknown as BridgeHost);

export const windowLabel = pageBridge.windowLabel;
export const callCommand = pageBridge.callCommand;
export const onEvent = pageBridge.onEvent;
export const subscribe = pageBridge.subscribe;
