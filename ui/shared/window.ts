// Operations of the page's own window and the opener. The drag-region marker is an attribute: a primary-button
// press directly on an element that carries it starts a window drag, a double click toggles maximisation (the
// shell's page-side script handles both).
import { useEffect } from "react";
import { viaBridge } from "./bridge";

export const DRAG_REGION_ATTRIBUTE = "data-kelvaro-drag-region";

export const currentWindow = {
  minimize: () => viaBridge<void>((b) => b.window.minimize()),
  close: () => viaBridge<void>((b) => b.window.close()),
  startDragging: () => viaBridge<void>((b) => b.window.startDragging()),
  toggleMaximize: () => viaBridge<void>((b) => b.window.toggleMaximize()),
};

/** Opens a web or mail address in the desktop's default application. */
export function openUrl(url: string): Promise<void> {
  return viaBridge<void>((b) => b.opener.openUrl(url));
}

/** Escape closes the page's own window, as it does every auxiliary window; a key a control already took does not. */
export function useEscapeClosesWindow(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      // A close the shell refuses leaves the window open; Escape can be pressed again.
      currentWindow.close().catch(() => {});
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
