import { cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ScreenErrorBoundary } from "../shared/ScreenErrorBoundary";
import { TitleBar } from "../shared/TitleBar";
import { DRAG_REGION_ATTRIBUTE } from "../shared/window";
import { installFakeBridge } from "./fakeBridge";

afterEach(() => {
  cleanup();
  delete window.__KELVARO__;
});

describe("TitleBar", () => {
  it.each([
    ["Minimize window", "minimize"],
    ["Close window", "close"],
  ] as const)("%s runs %s on the page's own window and ignores a refusal", async (name, op) => {
    installFakeBridge();
    const refused = vi.fn(() => Promise.reject("window:" + op + " not allowed"));
    window.__KELVARO__!.window[op] = refused;
    const view = render(<TitleBar />);
    fireEvent.click(view.getByRole("button", { name }));
    expect(refused).toHaveBeenCalledTimes(1);
    await Promise.resolve(); // an unhandled rejection would fail the run
  });

  it("moves the window from the bar and its left group, not from the logo or the word", () => {
    installFakeBridge();
    const view = render(<TitleBar />);
    const word = view.getByText("Kelvaro");
    const group = word.parentElement!;
    expect(group.hasAttribute(DRAG_REGION_ATTRIBUTE)).toBe(true);
    expect(group.parentElement!.hasAttribute(DRAG_REGION_ATTRIBUTE)).toBe(true);
    expect(word.hasAttribute(DRAG_REGION_ATTRIBUTE)).toBe(false);
    expect(group.querySelector("img")!.hasAttribute(DRAG_REGION_ATTRIBUTE)).toBe(false);
  });
});

describe("ScreenErrorBoundary", () => {
  it.each([
    [new Error("projects is undefined"), "projects is undefined"],
    ["plain text", "plain text"],
    [42, "42"],
  ])("shows the error view for a screen that throws %o", (thrown, message) => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    function Broken(): never {
      throw thrown;
    }
    const view = render(
      <ScreenErrorBoundary>
        <Broken />
      </ScreenErrorBoundary>,
    );
    quiet.mockRestore();
    expect(view.getByText("Something went wrong. Please restart the app.")).toBeTruthy();
    expect(view.getByText(message)).toBeTruthy();
    expect(view.getByRole("button", { name: "Reload" })).toBeTruthy();
  });

  it("renders a healthy screen unchanged", () => {
    const view = render(
      <ScreenErrorBoundary>
        <p>tracker</p>
      </ScreenErrorBoundary>,
    );
    expect(view.container.innerHTML).toBe("<p>tracker</p>");
  });
});
