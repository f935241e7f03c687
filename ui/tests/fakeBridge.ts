// A stand-in for the native bridge: records subscriptions, lets a test resolve or fail each one when it chooses,
// and delivers events to the handlers that are still subscribed.
import type { BackendEvent, NativeBridge } from "../shared/bridge";

export interface Subscription {
  event: string;
  handler: (event: BackendEvent) => void;
  unlistened: number;
  resolve(): void;
  fail(reason?: unknown): void;
}

export function installFakeBridge(opts: { autoResolve?: boolean } = {}) {
  const subscriptions: Subscription[] = [];
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const done = () => Promise.resolve(null);
  const bridge: NativeBridge = {
    invoke: (cmd, args = {}) => {
      calls.push({ cmd, args });
      return Promise.resolve(null);
    },
    window: { label: "main", minimize: done, close: done, startDragging: done, toggleMaximize: done },
    notification: {
      isPermissionGranted: () => Promise.resolve(true),
      requestPermission: () => Promise.resolve("granted"),
      notify: done,
    },
    opener: { openUrl: done },
    listen: (event, handler) =>
      new Promise<() => void>((resolve, reject) => {
        const sub: Subscription = {
          event,
          handler,
          unlistened: 0,
          resolve: () =>
            resolve(() => {
              sub.unlistened++;
            }),
          fail: (reason = "refused") => reject(reason),
        };
        subscriptions.push(sub);
        if (opts.autoResolve) sub.resolve();
      }),
  };
  window.__KELVARO__ = bridge;
  return {
    subscriptions,
    calls,
    /** Sends an event the way the shell does: to every subscription of that name not yet unsubscribed. */
    emit(event: string, payload: unknown) {
      for (const s of subscriptions) if (s.event === event && s.unlistened === 0) s.handler({ event, payload });
    },
  };
}
