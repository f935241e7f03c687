import { useEffect, useRef, type MutableRefObject } from "react";

/**
 * True while the window is hidden (the page's document reports "hidden"). Nothing is painted then, so a view holds
 * the figures that change every second in a ref of its own instead of rendering them, and `onShown` hands it the
 * chance to show the latest ones as the window comes back.
 */
export function usePageHidden(onShown: () => void): MutableRefObject<boolean> {
  const hidden = useRef(document.visibilityState === "hidden");
  const shown = useRef(onShown);
  shown.current = onShown;
  useEffect(() => {
    const changed = () => {
      const now = document.visibilityState === "hidden";
      const cameBack = hidden.current && !now;
      hidden.current = now;
      if (cameBack) shown.current();
    };
    changed();
    document.addEventListener("visibilitychange", changed);
    return () => document.removeEventListener("visibilitychange", changed);
  }, []);
  return hidden;
}
