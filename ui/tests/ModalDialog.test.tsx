import { fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { cleanup } from "@testing-library/react";
import { ModalDialog } from "../shared/ModalDialog";

afterEach(cleanup);

function setup(onDismiss?: () => void) {
  const pageKeys = vi.fn();
  window.addEventListener("keydown", pageKeys);
  const view = render(
    <div>
      <input aria-label="elsewhere" />
      <ModalDialog severity="danger" title="Sign out?" onDismiss={onDismiss} actions={<button>Go</button>}>
        Body text
      </ModalDialog>
    </div>,
  );
  const dialog = view.getByRole("dialog");
  return { view, dialog, pageKeys, cleanupKeys: () => window.removeEventListener("keydown", pageKeys) };
}

describe("ModalDialog", () => {
  it("is a labelled modal dialog that takes the focus", () => {
    const { dialog, cleanupKeys } = setup();
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(dialog.getAttribute("aria-labelledby")!)!.textContent).toBe("Sign out?");
    expect(document.activeElement).toBe(dialog);
    expect(dialog.textContent).toContain("Confirm: ");
    cleanupKeys();
  });

  it("ignores Escape and scrim clicks without onDismiss", () => {
    const { dialog, pageKeys, cleanupKeys } = setup();
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.click(dialog.parentElement!);
    expect(pageKeys).toHaveBeenCalledTimes(1); // the key went on to the page
    cleanupKeys();
  });

  it("dismisses on Escape from any focused element, swallowing the key, and on a scrim click only", () => {
    const onDismiss = vi.fn();
    const { view, dialog, pageKeys, cleanupKeys } = setup(onDismiss);
    const input = view.getByLabelText("elsewhere");
    input.focus();
    fireEvent.keyDown(input, { key: "Escape" });
    expect(onDismiss).toHaveBeenCalledTimes(1);
    expect(pageKeys).not.toHaveBeenCalled();
    fireEvent.keyDown(input, { key: "Enter" });
    expect(pageKeys).toHaveBeenCalledTimes(1);
    fireEvent.click(dialog);
    fireEvent.click(view.getByText("Body text"));
    expect(onDismiss).toHaveBeenCalledTimes(1);
    fireEvent.click(dialog.parentElement!);
    expect(onDismiss).toHaveBeenCalledTimes(2);
    view.unmount();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onDismiss).toHaveBeenCalledTimes(2);
    cleanupKeys();
  });
});
