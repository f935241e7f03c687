// A fake bridge whose commands answer from a script: a value, a function of the arguments, or a pending promise the
// test settles itself. Subscriptions resolve at once; `emit` delivers to the live ones.
import { installFakeBridge } from "./fakeBridge";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface Pending {
  cmd: string;
  args: Record<string, unknown>;
  resolve(v: unknown): void;
  reject(r: unknown): void;
}

export const REJECT = Symbol("reject");
/** An answer that rejects with `reason`. */
export const rejectWith = (reason: unknown) => ({ [REJECT]: reason });
/** An answer that stays pending until the test settles it through `pending`. */
export const HOLD = Symbol("hold");

export function scriptedBridge(script: Record<string, Answer>) {
  const fake = installFakeBridge({ autoResolve: true });
  const pending: Pending[] = [];
  window.__KELVARO__!.invoke = (cmd, args = {}) => {
    fake.calls.push({ cmd, args });
    let answer = Object.prototype.hasOwnProperty.call(script, cmd) ? script[cmd] : null;
    if (typeof answer === "function") answer = (answer as (a: Record<string, unknown>) => unknown)(args);
    if (answer === HOLD) return new Promise((resolve, reject) => pending.push({ cmd, args, resolve, reject }));
    if (answer && typeof answer === "object" && REJECT in answer)
      return Promise.reject((answer as Record<symbol, unknown>)[REJECT]);
    return Promise.resolve(answer);
  };
  return {
    ...fake,
    script,
    pending,
    /** The commands called so far, by name, in order. */
    names: () => fake.calls.map((c) => c.cmd),
    callsOf: (cmd: string) => fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    /** The oldest pending call of a command, removed from the list. */
    take(cmd: string): Pending {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error(`no pending ${cmd}`);
      return pending.splice(i, 1)[0];
    },
  };
}
