// The tracker view's keyboard: what a key press asks for, given where it was typed.

export type KeyAction = "escape" | "reload" | "toggle" | null;

export interface KeyPress {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  target: EventTarget | null;
}

// Space and Ctrl/Cmd+Enter belong to these controls when they hold the focus.
function isControl(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  return ["BUTTON", "SELECT", "INPUT", "TEXTAREA"].includes(target.tagName);
}

export function keyAction(e: KeyPress, loadFailed: boolean): KeyAction {
  if (e.key === "Escape") return "escape";
  const mod = e.ctrlKey || e.metaKey;
  if (mod && (e.key === "r" || e.key === "R")) return loadFailed ? "reload" : null;
  if ((e.key === " " || (mod && e.key === "Enter")) && !isControl(e.target)) return "toggle";
  return null;
}
