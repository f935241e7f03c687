/**
 * A ref that focuses its element once it is in the page. Stands in for `autoFocus`, which Preact leaves to the
 * attribute, and the attribute focuses only on the document's first load, not a form shown later.
 */
export function focusOnMount(element: HTMLElement | null): void {
  element?.focus();
}
