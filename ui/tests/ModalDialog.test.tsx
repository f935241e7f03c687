import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DialogButton } from "../shared/DialogButton";
import { ModalDialog } from "../shared/ModalDialog";

afterEach(cleanup);

function setup(onDismiss?: () => void, actions = <button>Go</button>) {
  const pageKeys = vi.fn();
  window.addEventListener("keydown", pageKeys);
  const view = render(
    <div>
      <input aria-label="elsewhere" />
      <button>Behind</button>
      <ModalDialog severity="danger" title="Sign out?" onDismiss={onDismiss} actions={actions}>
        Body text
      </ModalDialog>
    </div>,
  );
  const dialog = view.getByRole("dialog");
  return { view, dialog, pageKeys, cleanupKeys: () => window.removeEventListener("keydown", pageKeys) };
}

describe("ModalDialog", () => {
  it("is a labelled modal dialog whose first button, or the marked one, has the focus", () => {
    const { dialog, cleanupKeys, view } = setup();
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)!.textContent).toBe("Sign out?");
    expect(document.activeElement).toBe(view.getByText("Go"));
    expect(dialog.textContent).toContain("Confirm: ");
    cleanupKeys();
    cleanup();
    const marked = setup(
      undefined,
      <>
        <DialogButton>Sign out</DialogButton>
        <DialogButton autoFocus>Cancel</DialogButton>
      </>,
    );
    expect(document.activeElement).toBe(marked.view.getByText("Cancel"));
    marked.cleanupKeys();
  });

  it("ignores Escape and scrim clicks without onDismiss, and the page behind hears neither", () => {
    const { dialog, pageKeys, cleanupKeys } = setup();
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.click(dialog.parentElement!);
    expect(pageKeys).not.toHaveBeenCalled();
    expect(dialog.isConnected).toBe(true);
    cleanupKeys();
  });

  it("dismisses on Escape from any focused element, swallowing the key, and on a scrim click only", () => {
    const onDismiss = vi.fn();
    const { view, dialog, pageKeys, cleanupKeys } = setup(onDismiss);
    const input = view.getByLabelText("elsewhere");
    input.focus();
    fireEvent.keyDown(input, { key: "Escape" });
    expect(onDismiss).toHaveBeenCalledTimes(1);
    fireEvent.click(dialog);
    fireEvent.click(view.getByText("Body text"));
    expect(onDismiss).toHaveBeenCalledTimes(1);
    fireEvent.click(dialog.parentElement!);
    expect(onDismiss).toHaveBeenCalledTimes(2);
    expect(pageKeys).not.toHaveBeenCalled();
    view.unmount();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onDismiss).toHaveBeenCalledTimes(2);
    cleanupKeys();
  });

  it("holds the keyboard: keys typed behind it do nothing there, Tab goes round its own buttons", () => {
    const actions = (
      <>
        <button>One</button>
        <button>Two</button>
      </>
    );
    const { view, pageKeys, cleanupKeys } = setup(undefined, actions);
    const [one, two, behind] = [view.getByText("One"), view.getByText("Two"), view.getByText("Behind")];
    behind.focus();
    for (const key of [" ", "Enter"]) {
      const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
      behind.dispatchEvent(event);
      expect(event.defaultPrevented).toBe(true);
    }
    expect(document.activeElement).toBe(one);
    // A key on the dialog's own button keeps its default action (Enter presses it) but still goes no further.
    const enter = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    one.dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(false);
    for (const [shiftKey, want] of [
      [false, two],
      [false, one],
      [true, two],
      [true, one],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key: "Tab", shiftKey });
      expect(document.activeElement).toBe(want);
    }
    expect(pageKeys).not.toHaveBeenCalled();
    view.unmount();
    fireEvent.keyDown(document.body, { key: " " });
    expect(pageKeys).toHaveBeenCalledTimes(1);
    cleanupKeys();
  });

  it("with two open, only the one above hears the keys", () => {
    const lower = vi.fn();
    const upper = vi.fn();
    const view = render(
      <div>
        <ModalDialog severity="info" title="Lower" onDismiss={lower} actions={<button>Low</button>} />
        <ModalDialog severity="info" title="Upper" onDismiss={upper} actions={<button>High</button>} />
      </div>,
    );
    expect(document.activeElement).toBe(view.getByText("High"));
    fireEvent.keyDown(view.getByText("High"), { key: "Tab" });
    expect(document.activeElement).toBe(view.getByText("High"));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect([lower.mock.calls.length, upper.mock.calls.length]).toEqual([0, 1]);
  });
});
