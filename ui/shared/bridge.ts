// The page side of the window shell. The shell injects nothing but the window
// label; commands go through the script message handler "quorvane", and events
// come back through the page function __quorvaneEvent(name, payloadJson).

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

  // The shell calls this on every page for every event; payloads are JSON text.
  host.__quorvaneEvent = (name: string, payloadJson: unknown) => {
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let payload: Payload = payloadJson;
    if (typeof payloadJson === "string") {
      try {
        payload = JSON.parse(payloadJson);
      } catch {
        host.console?.error("event", name, "carried invalid JSON");
        return;
      }
    }
    // A copy, so a handler that stops its own listener does not disturb the loop.
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (e) {
        host.console?.error("event", name, e);
      }
    }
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
