// The page's only way to the backend. The native shell injects `window.__KELVARO__` before any page script runs:
//
//   invoke(cmd: string, args: object) => Promise<unknown>
//       Runs a program command (e.g. "cmd_get_projects") or a shell operation (a name with a colon, e.g.
//       "window:minimize"). Resolves with the JSON result; rejects with the command's error (a text, or an object
//       for start_worker_timer) or with the shell's refusal text.
//   listen(event: string, handler: (payload: unknown) => void) => Promise<() => void>
//       Subscribes to a backend event sent to all windows or to this window; resolves to the unsubscribe operation.
//   label: string
//       The label of the window that hosts the page ("main", "idle", ...).
//
// The global is read at each call, so tests install a fake on `window` at any time.

export interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> | (() => void);
  label: string;
}

declare global {
  interface Window {
    __KELVARO__?: NativeBridge;
  }
}

export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

function bridge(): NativeBridge {
  const b = window.__KELVARO__;
  if (!b) throw new Error("backend bridge is not available");
  return b;
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(cmd, args) as Promise<T>;
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
}

export function listen<T = unknown>(event: string, handler: (event: BackendEvent<T>) => void): Promise<Unlisten> {
  try {
    return Promise.resolve(bridge().listen(event, (payload) => handler({ event, payload: payload as T })));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** The label of the page's own window, or "" outside the program. */
export function windowLabel(): string {
  return window.__KELVARO__?.label ?? "";
}

/** A rejection as a text the user may read: the text itself, else the caller's fixed message. */
export function rejectionText(reason: unknown, fallback: string): string {
  return typeof reason === "string" ? reason : fallback;
}
