// The page's only way to the backend: the global `window.__KELVARO__` that the native shell injects into every
// page of the program before any page script runs.
//
//   invoke(command, args)      a program command ("cmd_get_projects", "start_worker_timer", ...) with one argument
//                              object; resolves with the JSON result, rejects with the command's error (a text, or
//                              an object for start_worker_timer)
//   listen(event, handler)     resolves to the unsubscribe operation; the handler gets {event, payload, ...} for
//                              every event sent to all windows or to this one
//   window                     {label, minimize, close, startDragging, toggleMaximize} of the page's own window
//   notification               {isPermissionGranted, requestPermission, notify}
//   opener                     {openUrl(url)}, within the capability's URL scope
//
// Shell operations a window's capability does not grant reject with a text naming the operation. The global is
// read at each call, so tests install a fake on `window` at any time.
import type { Command } from "./commands";

export interface BackendEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface NativeBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BackendEvent) => void): Promise<Unlisten>;
  window: {
    label: string;
    minimize(): Promise<unknown>;
    close(): Promise<unknown>;
    startDragging(): Promise<unknown>;
    toggleMaximize(): Promise<unknown>;
  };
  notification: {
    isPermissionGranted(): Promise<boolean>;
    requestPermission(): Promise<NotificationPermission>;
    notify(options: { title: string; body?: string; silent?: boolean }): Promise<unknown>;
  };
  opener: { openUrl(url: string): Promise<unknown> };
}

declare global {
  interface Window {
    __KELVARO__?: NativeBridge;
  }
}

/** The injected bridge; throws outside the program (a page opened in a plain browser). */
export function nativeBridge(): NativeBridge {
  const b = window.__KELVARO__;
  if (!b) throw new Error("backend bridge is not available");
  return b;
}

// Turns a synchronous throw of the bridge into a rejection, so callers handle one failure path.
export function viaBridge<T>(call: (b: NativeBridge) => Promise<unknown>): Promise<T> {
  try {
    return call(nativeBridge()) as Promise<T>;
  } catch (e) {
    return Promise.reject(e instanceof Error ? e.message : String(e));
  }
}

export function invoke<T = unknown>(command: Command, args: Record<string, unknown> = {}): Promise<T> {
  return viaBridge<T>((b) => b.invoke(command, args));
}

export function listen<T = unknown>(event: string, handler: (event: BackendEvent<T>) => void): Promise<Unlisten> {
  return viaBridge<Unlisten>((b) => b.listen(event, (e) => handler(e as BackendEvent<T>)));
}

/** The label of the page's own window, or "" outside the program. */
export function windowLabel(): string {
  return window.__KELVARO__?.window.label ?? "";
}

/** A rejection as a text the user may read: the text itself, else the caller's fixed message. */
export function rejectionText(reason: unknown, fallback: string): string {
  return typeof reason === "string" ? reason : fallback;
}
