// What the two form windows (notes, error report) share: the window-wide keys and the one-at-a-time send.
import { useEffect, useRef } from "react";
import { currentWindow } from "../../shared/window";

/** Closes the page's own window; a refusal leaves it open as it is. */
export function closeOwnWindow(): void {
  currentWindow.close().catch(() => {});
}

/**
 * Escape closes the window at once (also while a send runs), or calls `escape` instead when given; Enter with Ctrl or
 * Meta submits. Both suppress the default action. The latest `submit` and `escape` are used, so they may close over
 * current state.
 */
export function useFormKeys(submit: () => void, escape?: () => void): void {
  const latest = useRef(submit);
  latest.current = submit;
  const onEscape = useRef(escape);
  onEscape.current = escape;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        (onEscape.current ?? closeOwnWindow)();
      } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
        e.preventDefault();
        latest.current();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}

/**
 * A guard set synchronously when a send starts and released only when it fails, so a second send (button and
 * shortcut in the same instant, before any redraw) does nothing. `start` answers whether the caller may send.
 */
export function useInFlightGuard() {
  const busy = useRef(false);
  return {
    start: () => {
      if (busy.current) return false;
      busy.current = true;
      return true;
    },
    release: () => {
      busy.current = false;
    },
  };
}
