// A bridge for tests of the feeds: every command waits until the test answers
// it, and events are delivered by hand to whoever subscribed.
import type { Handler, Stop } from "../shared/bridge";
import type { FeedBridge } from "../shared/feed-logic";

export interface PendingCall {
  cmd: string;
  args: Record<string, unknown> | undefined;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

export class FakeBridge implements FeedBridge {
  calls: PendingCall[] = [];
  private handlers = new Map<string, Set<Handler>>();

  callCommand = <T>(cmd: string, args?: Record<string, unknown>): Promise<T> =>
    new Promise<T>((resolve, reject) => {
      this.calls.push({ cmd, args, resolve: resolve as (v: unknown) => void, reject });
    });

  subscribe = (event: string, handler: Handler): Stop => {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    const entry: Handler = (p) => handler(p);
    set.add(entry);
    return () => set!.delete(entry);
  };

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  listeners(event: string): number {
    return this.handlers.get(event)?.size ?? 0;
  }

  // The oldest unanswered call of a command.
  next(cmd: string): PendingCall {
    const i = this.calls.findIndex((c) => c.cmd === cmd);
    if (i < 0) throw new Error(`no pending ${cmd}; pending: ${this.calls.map((c) => c.cmd).join(", ")}`);
    return this.calls.splice(i, 1)[0];
  }

  pending(cmd: string): PendingCall[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

// Lets promise callbacks run.
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
