// Operations of the page's own window, and the drag-region marker: a primary-button press directly on an element
// that carries the marker starts a window drag, a double click there toggles maximisation.
import { invoke } from "./bridge";

export const DRAG_REGION_ATTRIBUTE = "data-drag-region";

export const currentWindow = {
  minimize: () => invoke<void>("window:minimize"),
  close: () => invoke<void>("window:close"),
  startDragging: () => invoke<void>("window:start_dragging"),
  toggleMaximize: () => invoke<void>("window:toggle_maximize"),
};

/** Opens a web or mail address in the desktop's default application (the shell checks its URL scope). */
export function openUrl(url: string): Promise<void> {
  return invoke<void>("opener:open_url", { url });
}

function onDragRegion(e: MouseEvent): boolean {
  return e.button === 0 && e.target instanceof Element && e.target.hasAttribute(DRAG_REGION_ATTRIBUTE);
}

let installed = false;

/** Installs the document listeners behind the drag-region marker; safe to call more than once. */
export function installDragRegions(doc: Document = document): void {
  if (installed) return;
  installed = true;
  doc.addEventListener("mousedown", (e) => {
    // The second press of a double click must not start a drag, or the maximise toggle never arrives.
    if (onDragRegion(e) && e.detail < 2) currentWindow.startDragging().catch(() => {});
  });
  doc.addEventListener("dblclick", (e) => {
    if (onDragRegion(e)) currentWindow.toggleMaximize().catch(() => {});
  });
}
