// The fake bridge with commands that stay pending until the test settles them, and a record of window operations.
import { act } from "@testing-library/react";
import { installFakeBridge } from "./fakeBridge";

export interface PendingCall {
  cmd: string;
  args: Record<string, unknown>;
  resolve(value?: unknown): Promise<void>;
  reject(reason: unknown): Promise<void>;
}

export function installPendingBridge(opts: { autoResolve?: Record<string, unknown> } = {}) {
  const fake = installFakeBridge({ autoResolve: true });
  const pending: PendingCall[] = [];
  const windowOps: string[] = [];
  const bridge = window.__KELVARO__!;
  bridge.invoke = (cmd, args = {}) => {
    fake.calls.push({ cmd, args });
    if (opts.autoResolve && cmd in opts.autoResolve) return Promise.resolve(opts.autoResolve[cmd]);
    return new Promise((res, rej) => {
      pending.push({
        cmd,
        args,
        resolve: (value = null) => act(async () => res(value)),
        reject: (reason) => act(async () => rej(reason)),
      });
    });
  };
  for (const op of ["close", "startDragging", "minimize", "toggleMaximize"] as const)
    bridge.window[op] = () => {
      windowOps.push(op);
      return Promise.resolve(null);
    };
  /** The oldest unsettled call of a command; fails the test when there is none. */
  const next = (cmd: string): PendingCall => {
    const i = pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no pending ${cmd}; calls: ${fake.calls.map((c) => c.cmd).join(", ")}`);
    return pending.splice(i, 1)[0];
  };
  const sent = (cmd: string) => fake.calls.filter((c) => c.cmd === cmd);
  return { ...fake, pending, windowOps, next, sent };
}

/** Points the page address at a path and query, as the window was opened with. */
export function openAt(pathAndQuery: string) {
  window.history.replaceState(null, "", pathAndQuery);
}
