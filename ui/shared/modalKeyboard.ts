import { useLayoutEffect, useRef, type RefObject } from "react";

// The dialogs now open, in the order they opened, each with its stacking level: only the top one hears the keys.
const open: { layer: number }[] = [];
const topOf = () =>
  open.reduce<{ layer: number } | undefined>((top, d) => (!top || d.layer >= top.layer ? d : top), undefined);

const FOCUSABLE =
  "button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex='-1'])";

function focusables(panel: HTMLElement): HTMLElement[] {
  return [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)];
}

/** The element a dialog focuses first: the one marked `data-autofocus`, else its first button, else the panel. */
export function initialFocus(panel: HTMLElement): HTMLElement {
  return panel.querySelector<HTMLElement>("[data-autofocus]:not([disabled])") ?? focusables(panel)[0] ?? panel;
}

/** Whether the page has lost its focus: nothing, the body, or an element no longer in the page. */
function focusLost(): boolean {
  const at = document.activeElement;
  return at === null || at === document.body || !at.isConnected;
}

/**
 * Makes the dialog in `panel` modal to the keyboard as its scrim is to the pointer: while it is the top dialog, no
 * key reaches a handler of the page behind it, a key typed outside it does nothing there, Tab and Shift+Tab go round
 * its own controls, and Escape calls `onEscape` when given. Its primary control takes the focus when it opens.
 * Both are in place as the dialog is committed, before the browser paints it: a key pressed the moment the dialog
 * shows must already reach it (a passive effect may run a frame later). When it closes, the focus goes back to the
 * control that had it when the dialog opened, or, when that one is gone, to `returnFocusTo`; a dialog that took the
 * focus meanwhile keeps it.
 */
export function useModalKeyboard(
  panel: RefObject<HTMLElement | null>,
  layer: number,
  onEscape?: () => void,
  returnFocusTo?: RefObject<HTMLElement | null>,
) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  const fallback = useRef(returnFocusTo);
  fallback.current = returnFocusTo;
  useLayoutEffect(() => {
    const me = { layer };
    open.push(me);
    const opener = document.activeElement;
    if (panel.current) initialFocus(panel.current).focus();
    // Caught on the way down, before any handler of the page.
    const onKey = (e: KeyboardEvent) => {
      const box = panel.current;
      if (!box || topOf() !== me) return;
      e.stopPropagation();
      const inside = e.target instanceof Node && box.contains(e.target);
      if (e.key === "Escape") {
        e.preventDefault();
        escape.current?.();
        return;
      }
      if (e.key === "Tab") {
        e.preventDefault();
        const list = focusables(box);
        if (list.length === 0) return box.focus();
        const at = list.indexOf(document.activeElement as HTMLElement);
        const next =
          at < 0 ? (e.shiftKey ? list.length - 1 : 0) : (at + (e.shiftKey ? list.length - 1 : 1)) % list.length;
        list[next].focus();
        return;
      }
      if (!inside) {
        e.preventDefault();
        initialFocus(box).focus();
      }
    };
    document.addEventListener("keydown", onKey, true);
    return () => {
      document.removeEventListener("keydown", onKey, true);
      open.splice(open.indexOf(me), 1);
      // Once the dialog has left the page: the commit that removes it finishes first.
      queueMicrotask(() => {
        if (!focusLost()) return;
        const back =
          opener instanceof HTMLElement && opener !== document.body && opener.isConnected
            ? opener
            : fallback.current?.current;
        back?.focus();
      });
    };
  }, [panel, layer]);
}
